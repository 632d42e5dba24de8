// The render path allocates nothing: a whole song with notes, controllers,
// bends, pedal, stealing and player commands plays while every malloc of the
// process is counted. (Not under the sanitizers, which own malloc themselves.)
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/settings.h"
#include "engine/engine_internal.h"
#include "engine/font_voice.h"
#include "font_kit.h"
#include "voice_kit.h"

#if !defined(__SANITIZE_ADDRESS__)

extern "C" void* __libc_malloc(size_t size);

namespace {
long malloc_calls;  // counted while counting is on
bool counting;
}  // namespace

extern "C" void* malloc(size_t size) noexcept {
  if (counting) malloc_calls++;
  return __libc_malloc(size);
}

namespace {

// An interface and an output that do nothing, so that only the engine is measured.
constexpr std::pair<int, int> SCRIPT[] = {
    {CMD_NONE, 0},   {CMD_VOLUME, 20}, {CMD_NONE, 0},      {CMD_FORWARD, 3000}, {CMD_NONE, 0},
    {CMD_BACK, 9000}, {CMD_NONE, 0},   {CMD_JUMP, 20000},  {CMD_RESTART, 0},    {CMD_NONE, 0},
};
size_t script_index;

int scripted_poll(void*, int* value) {
  if (script_index >= std::size(SCRIPT)) return CMD_NONE;
  *value = SCRIPT[script_index].second;
  return SCRIPT[script_index++].first;
}
int quiet_message(int, int, const char*, va_list) { return 0; }
void nothing(void*) {}
void nothing_mode(OutputMode*) {}
void nothing_int(void*, int) {}
void nothing_text(void*, const char*) {}
void nothing_pair(void*, int, int) {}
void nothing_write(OutputMode*, int32_t*, int32_t) {}

class NoAllocTest : public voice_kit::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    quiet = recording_interface;
    quiet.message = quiet_message;
    PlayerCallbacks& shown = quiet.player;
    shown.poll_command = scripted_poll;
    shown.refresh = shown.reset_display = nothing;
    shown.show_file_name = nothing_text;
    shown.show_total_time = shown.show_current_time = shown.show_note = nothing_int;
    shown.show_master_volume = nothing_int;
    shown.show_program = shown.show_volume = shown.show_expression = nothing_pair;
    shown.show_panning = shown.show_sustain = shown.show_pitch_bend = nothing_pair;
    silent = memory_output;
    silent.write_samples = nothing_write;
    silent.drain = silent.discard = nothing_mode;
    current_interface = &quiet;
    connect_interface_to(engine);
    output.current_output = &silent;
    script_index = 0;
  }
  InterfaceMode quiet{};
  OutputMode silent{};
};

TEST_F(NoAllocTest, WholeSongRendersWithoutAllocating) {
  voice_kit::SampleSpec spec = voice_kit::plain_sample(rate(), 3000, 30000);
  spec.mode_bits = PSM_LOOP | PSM_ENVELOPE;
  spec.loop_from = 100;
  spec.loop_to = 20000;
  for (int s = 0; s < ENVELOPE_STAGES; s++) {
    spec.env_level[s] = (s < 3 ? 200 - 40 * s : 60 - 30 * (s - 3)) << 22;
    spec.env_step[s] = 1 << 24;
  }
  spec.trem_phase_step = 300;
  spec.trem_depth = 50;
  spec.vib_ctl_ratio = 11;
  spec.vib_depth = 30;
  place_program(0, {spec});
  place_drum(36, {voice_kit::plain_sample(rate())});
  settings.polyphony = 8;
  settings.fast_panning = 1;

  voice_kit::Song song;
  for (int i = 0; i < 200; i++) {
    const int32_t t = i * 450;
    const int channel = i % 3 == 2 ? 9 : i % 3;
    song.at(t, channel, PE_NOTE_ON, channel == 9 ? 36 : 40 + i % 30, 60 + i % 60)
        .at(t + 7, i % 3, PE_PITCH_BEND, i % 128, i % 128)
        .at(t + 9, i % 3, PE_VOLUME, i % 128)
        .at(t + 11, i % 3, PE_PANNING, (i * 7) % 128)
        .at(t + 13, i % 3, PE_SUSTAIN, i % 2 ? 0 : 127)
        .at(t + 200, channel, PE_NOTE_OFF, channel == 9 ? 36 : 40 + (i + 15) % 30)
        .at(t + 300, i % 3, i % 10 == 0 ? PE_NOTES_OFF : PE_EXPRESSION, 100);
  }
  song.end(200 * 450 + 100);

  counting = true;
  malloc_calls = 0;
  const int result =
      run_event_loop(engine, song.events.data(), int(song.events.size()), song.events.back().time);
  counting = false;
  EXPECT_EQ(result, CMD_TUNE_END);
  EXPECT_EQ(malloc_calls, 0);
  EXPECT_GT(engine.notes_cut + engine.notes_lost, 0);  // the stealing path ran too
}

TEST_F(NoAllocTest, FontVoicesPlayWithoutAllocating) {
  // Two zones a note (one a stereo half bringing its partner), filtered,
  // modulated, looped until release, with exclusive classes.
  font_kit::FontBuilder b;
  const int left = b.add_sample(font_kit::sine(3000, 30), 22050, 60, 100, 2900, SF_SAMPLE_LEFT, 1);
  b.add_sample(font_kit::sine(3000, 31), 22050, 60, 100, 2900, SF_SAMPLE_RIGHT, uint16_t(left));
  const int mono = b.add_sample(font_kit::sine(3000, 20), 22050, 60, 100, 2900);
  b.add_instrument_zone(font_kit::make_zone(left, {{GEN_SAMPLE_MODES, 3}, {GEN_FILTER_FC, 7000},
                                                   {GEN_FILTER_Q, 100}, {GEN_VIB_LFO_TO_PITCH, 30},
                                                   {GEN_MOD_ENV_TO_FILTER_FC, 2000},
                                                   {GEN_MOD_LFO_TO_VOLUME, 50}}));
  SfZone chained = font_kit::make_zone(mono, {{GEN_SAMPLE_MODES, 1}, {GEN_EXCLUSIVE_CLASS, 2}});
  // A chain of linked modulators written end first, so that each note-on orders it.
  b.give_modulators(&chained,
                    {SfModulator{0x007F, GEN_FILTER_FC, -1200, 0, 0}, SfModulator{0x0081, 0x8000, 32767, 0, 0}});
  b.add_instrument_zone(chained);
  b.add_preset_zone(font_kit::make_zone(0));
  settings.font_voices = MIN_FONT_VOICES;  // the pool fills, and the stealing path runs
  ASSERT_EQ(size_font_pool(engine), 0);

  counting = true;
  malloc_calls = 0;
  for (int i = 0; i < 100; i++) {
    PlayEvent on{0, uint8_t(i % 2), PE_NOTE_ON, uint8_t(50 + i % 20), uint8_t(40 + i % 80)};
    start_font_note(engine, &on, &b.font, b.preset());
    engine.channels[i % 2].bend = (i * 331) % 16384;
    rebend_channel(engine, i % 2);
    engine.channels[i % 2].volume = i % 128;
    regain_channel(engine, i % 2);
    render_block(engine, 300);
    PlayEvent off{0, uint8_t(i % 2), PE_NOTE_OFF, uint8_t(50 + (i + 13) % 20), 0};
    handle_note_off(engine, &off);
    if (i % 17 == 0) silence_channel(engine, i % 2);
    render_block(engine, 200);
  }
  counting = false;
  EXPECT_EQ(malloc_calls, 0);
  EXPECT_GT(engine.notes_cut + engine.notes_lost, 0);
}

}  // namespace

#endif
