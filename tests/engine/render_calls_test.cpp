// The render path calls nothing that could wait: while the engine renders a
// drum-heavy patch song (live playing's calls, and a file's event loop with
// its messages held as a library render holds them) and font notes, the
// rendering thread makes no allocation, takes no mutex, writes nothing and
// hands no message to a sink; the notices it raised come out of the ring
// afterwards with their texts. This program replaces the allocator, the
// mutex lock and the writes with counting wrappers (support/call_counter),
// and a first case shows that they do count. (Not under the sanitizers,
// which own the allocator and the locks themselves.)
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/message_ring.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/font_voice.h"
#include "engine/synth.h"
#include "font_kit.h"
#include "live/live.h"
#include "live/live_internal.h"
#include "quavelin/quavelin.h"
#include "support/call_counter.h"
#include "support/patch_builder.h"
#include "support/sf2_builder.h"
#include "support/smf_builder.h"
#include "support/test_support.h"
#include "voice_kit.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

constexpr int32_t RATE = 22050;
constexpr int32_t PERIOD = 256;
constexpr int DRUM_CHANNEL = 9;
constexpr int KICK = 36;   // one sample
constexpr int SNARE = 38;  // three samples: each note raises a notice
const std::string SNARE_NOTICE = "Strange: percussion instrument with 3 samples!";

std::string describe(const CallCounts& c) {
  return "allocations " + std::to_string(c.allocations) + ", frees " + std::to_string(c.frees) +
         ", mutex locks " + std::to_string(c.mutex_locks) + ", writes " + std::to_string(c.writes) +
         ", messages " + std::to_string(c.messages);
}

void expect_no_calls(const CallCounts& counts) {
  EXPECT_EQ(counts.allocations, 0) << describe(counts);
  EXPECT_EQ(counts.frees, 0) << describe(counts);
  EXPECT_EQ(counts.mutex_locks, 0) << describe(counts);
  EXPECT_EQ(counts.writes, 0) << describe(counts);
  EXPECT_EQ(counts.messages, 0) << describe(counts);
  std::printf("counted on the rendering thread: %s\n", describe(counts).c_str());
}

// What reached the sinks: counted on the thread that counts, kept as text.
std::vector<std::string> sink_texts;
int keep_text(int, int, const char* format, va_list args) {
  count_message();
  const CountingPaused paused;  // keeping the text allocates
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  sink_texts.push_back(text);
  return 0;
}
int keep_target_text(void*, int type, int level, const char* format, va_list args) {
  return keep_text(type, level, format, args);
}

void write_nothing(OutputMode*, int32_t*, int32_t) {}
void nothing_mode(OutputMode*) {}

std::map<std::string, int> tally(const std::vector<std::string>& texts) {
  std::map<std::string, int> counts;
  for (const std::string& text : texts) counts[text]++;
  return counts;
}

// A synthesizer of its own, with an output that keeps nothing,
// messages that reach the counting sink, a looped enveloped program, a
// one-sample kick and a three-sample snare.
class RenderCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OutputMode silent = memory_output;
    silent.sample_rate = RATE;
    silent.write_samples = write_nothing;
    silent.drain = silent.discard = nothing_mode;
    synth = new_synth(&silent);
    ASSERT_NE(synth, nullptr);
    Settings* settings = synth_settings_of(synth);
    settings->control_ratio = 22;
    settings->amplification = 100;
    settings->polyphony = 12;
    engine = synth_engine_of(synth);
    sink_texts.clear();
    set_message_sink(keep_text);
    set_synth_messages(synth, &to_sink);
    message_ring_init(&ring);
    place_instruments();
  }
  void TearDown() override {
    stop_counting_calls();
    set_message_sink(nullptr);
    if (!synth) return;
    unplace_instruments();
    delete_synth(synth);
  }

  void place_instruments() {
    voice_kit::SampleSpec tone = voice_kit::plain_sample(RATE, 3000, 30000);
    tone.mode_bits = PSM_LOOP | PSM_ENVELOPE;
    tone.loop_from = 100;
    tone.loop_to = 20000;
    for (int s = 0; s < ENVELOPE_STAGES; s++) {
      tone.env_level[s] = (s < 3 ? 200 - 40 * s : 60 - 30 * (s - 3)) << 22;
      tone.env_step[s] = 1 << 24;
    }
    tone.vib_ctl_ratio = 11;
    tone.vib_depth = 30;
    tone.trem_phase_step = 300;
    tone.trem_depth = 50;
    BankState* banks = synth_banks_of(synth);
    banks->tone_bank_list[0]->entry[0].loaded_instrument = store.add_instrument({tone});
    banks->drum_set_list[0]->entry[KICK].loaded_instrument = store.add_instrument({voice_kit::plain_sample(RATE)});
    std::vector<voice_kit::SampleSpec> snare(3, voice_kit::plain_sample(RATE, 2000, 3000));
    for (int i = 0; i < 3; i++) {
      snare[size_t(i)].key_low = 100000 * i;
      snare[size_t(i)].key_high = 100000 * (i + 1) - 1;
    }
    banks->drum_set_list[0]->entry[SNARE].loaded_instrument = store.add_instrument(snare);
  }

  // Frees the banks' pointers to the test's instruments before the synthesizer goes.
  void unplace_instruments() {
    BankState* banks = synth_banks_of(synth);
    banks->tone_bank_list[0]->entry[0].loaded_instrument = nullptr;
    banks->drum_set_list[0]->entry[KICK].loaded_instrument = nullptr;
    banks->drum_set_list[0]->entry[SNARE].loaded_instrument = nullptr;
  }

  // The ring's notices as the thread that may print hands them on (not counted).
  std::vector<std::string> drained() {
    sink_texts.clear();
    message_ring_drain(&ring, &to_sink);
    return sink_texts;
  }

  Synth* synth = nullptr;
  EngineState* engine = nullptr;
  MessageTarget to_sink{keep_target_text, nullptr};
  MessageRing ring;
  voice_kit::InstrumentStore store;
};

TEST_F(RenderCallsTest, TheCounterCountsWhatTheCountingThreadCallsAndNothingElse) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  reset_counted_calls();
  start_counting_calls();
  void* volatile block = std::malloc(64);  // volatile: the pairs are not optimised away
  std::free(block);
  int* volatile number = new int(3);
  delete number;
  pthread_mutex_lock(&mutex);
  pthread_mutex_unlock(&mutex);
  EXPECT_EQ(write(-1, "x", 1), -1);
  message(engine_messages(*engine), MSG_INFO, LVL_NORMAL, "counted %d", 1);
  message(nullptr, MSG_INFO, LVL_NORMAL, "counted %d", 2);
  stop_counting_calls();
  std::free(std::malloc(64));  // off: not counted
  const CallCounts counts = counted_calls();
  EXPECT_EQ(counts.allocations, 2);
  EXPECT_EQ(counts.frees, 2);
  EXPECT_EQ(counts.mutex_locks, 1);
  EXPECT_EQ(counts.writes, 1);
  EXPECT_EQ(counts.messages, 2);
  EXPECT_EQ(sink_texts, (std::vector<std::string>{"counted 1", "counted 2"}));
}

// Without a ring the handlers' notices reach the sink, and the counter sees them.
TEST_F(RenderCallsTest, WithoutTheRingASnaresNoticeIsCountedAtTheSink) {
  live_engine_start(*engine);
  reset_counted_calls();
  start_counting_calls();
  const PlayEvent snare{0, DRUM_CHANNEL, PE_NOTE_ON, SNARE, 100};
  live_apply_event(*engine, &snare);
  stop_counting_calls();
  EXPECT_EQ(counted_calls().messages, 1);
  EXPECT_EQ(sink_texts, std::vector<std::string>{SNARE_NOTICE});
}

// Live playing's render thread: events applied between periods of live_render.
TEST_F(RenderCallsTest, LiveRenderingOfADrumHeavySongCallsNothingAndItsNoticesWaitInTheRing) {
  synth_settings_of(synth)->polyphony = 4;  // notes are stolen
  live_engine_start(*engine);
  set_render_notices(*engine, message_ring_target(&ring));
  std::vector<int32_t> out(PERIOD * 2);
  int snares = 0;
  std::map<std::string, int> notices;
  reset_counted_calls();
  for (int period = 0; period < 400; period++) {
    start_counting_calls();
    const auto apply = [&](int channel, int type, int a, int b) {
      const PlayEvent event{0, uint8_t(channel), uint8_t(type), uint8_t(a), uint8_t(b)};
      live_apply_event(*engine, &event);
    };
    apply(DRUM_CHANNEL, PE_NOTE_ON, KICK, 100);
    if (period % 2 == 0) {
      apply(DRUM_CHANNEL, PE_NOTE_ON, SNARE, 60 + period % 60);
      snares++;
    }
    if (period % 4 == 0) apply(0, PE_NOTE_ON, 40 + period % 30, 90);
    if (period % 4 == 2) apply(0, PE_NOTE_OFF, 40 + (period - 2) % 30, 0);
    apply(0, PE_PITCH_BEND, period % 128, (period * 3) % 128);
    apply(0, PE_VOLUME, period % 128, 0);
    apply(0, PE_SUSTAIN, period % 16 < 8 ? 127 : 0, 0);
    if (period % 50 == 49) apply(DRUM_CHANNEL, PE_NOTES_OFF, 0, 0);
    live_render(*engine, out.data(), PERIOD);
    stop_counting_calls();
    // What the status thread does now and then, in between.
    if (period % 20 == 19)
      for (const auto& [text, n] : tally(drained())) notices[text] += n;
  }
  set_render_notices(*engine, nullptr);
  for (const auto& [text, n] : tally(drained())) notices[text] += n;

  expect_no_calls(counted_calls());
  EXPECT_GT(engine->notes_cut + engine->notes_lost, 0) << "the stealing path ran too";
  EXPECT_GT(notices[SNARE_NOTICE], snares / 4) << "a snare that finds no voice raises nothing";
  EXPECT_LE(notices[SNARE_NOTICE], snares);
  EXPECT_EQ(notices["All notes off on channel 9"], 8);
  EXPECT_EQ(notices.size(), 2u) << "nothing else was raised, nothing dropped";
  for (const auto& [text, n] : notices) std::printf("held, then printed: %d x \"%s\"\n", n, text.c_str());
}

// A file's event loop, its messages held in the ring as a library render holds them.
TEST_F(RenderCallsTest, EventLoopOfADrumHeavySongCallsNothingWithItsMessagesHeld) {
  voice_kit::Song song;
  int snares = 0;
  for (int i = 0; i < 120; i++) {
    const int32_t t = i * 400;
    song.at(t, DRUM_CHANNEL, PE_NOTE_ON, KICK, 100)
        .at(t + 5, 0, PE_NOTE_ON, 40 + i % 30, 60 + i % 60)
        .at(t + 9, 0, PE_PITCH_BEND, i % 128, i % 128)
        .at(t + 11, 0, PE_PANNING, (i * 7) % 128)
        .at(t + 13, 0, PE_SUSTAIN, i % 2 ? 0 : 127)
        .at(t + 300, 0, PE_NOTE_OFF, 40 + (i + 15) % 30);
    if (i % 3 == 0) {
      song.at(t + 200, DRUM_CHANNEL, PE_NOTE_ON, SNARE, 50 + i % 70);
      snares++;
    }
  }
  song.end(120 * 400 + 100);
  synth_settings_of(synth)->polyphony = VOICE_COUNT;  // every snare sounds (stealing: the live case)
  set_synth_messages(synth, message_ring_target(&ring));
  reset_counted_calls();
  start_counting_calls();
  const int result =
      run_event_loop(*engine, song.events.data(), int(song.events.size()), song.events.back().time);
  stop_counting_calls();
  set_synth_messages(synth, &to_sink);

  EXPECT_EQ(result, CMD_TUNE_END);
  expect_no_calls(counted_calls());
  std::map<std::string, int> notices = tally(drained());
  EXPECT_EQ(notices[SNARE_NOTICE], snares);
  EXPECT_EQ(notices.count("Notes cut: " + std::to_string(engine->notes_cut)), 1u) << "the end report, held too";
}

// The live renderer around the engine: notes waiting for instruments that
// never come are dropped, and say so through the renderer's own ring.
TEST_F(RenderCallsTest, LiveRendererDroppingNotesCallsNothing) {
  synth_banks_of(synth)->tone_bank_list[0]->entry[5].patch_name = const_cast<char*>("never-loaded");
  auto renderer = std::make_unique<LiveRenderer>();
  start_renderer(renderer.get(), engine, RATE);
  mark_slot_ready(renderer.get(), 1, 0, SNARE, synth_banks_of(synth)->drum_set_list[0]->entry[SNARE].loaded_instrument);
  set_render_notices(*engine, message_ring_target(&renderer->notices));
  std::vector<int32_t> out(PERIOD * 2);
  const OffsetEvent events[] = {{0, PlayEvent{0, 2, PE_PROGRAM, 5, 0}},
                                {3, PlayEvent{0, 2, PE_NOTE_ON, 64, 100}},
                                {7, PlayEvent{0, DRUM_CHANNEL, PE_NOTE_ON, SNARE, 100}}};
  const int periods = RATE * LIVE_LOAD_WAIT_MS / 1000 / PERIOD + 3;
  reset_counted_calls();
  start_counting_calls();
  render_period(renderer.get(), out.data(), PERIOD, events, int(std::size(events)));
  for (int p = 0; p < periods; p++) render_period(renderer.get(), out.data(), PERIOD);
  stop_counting_calls();
  set_render_notices(*engine, nullptr);
  synth_banks_of(synth)->tone_bank_list[0]->entry[5].patch_name = nullptr;
  expect_no_calls(counted_calls());
  sink_texts.clear();
  message_ring_drain(&renderer->notices, &to_sink);
  EXPECT_EQ(sink_texts, (std::vector<std::string>{SNARE_NOTICE, "Note 64 on channel 3 dropped: program 5 still loading"}));
}

// Font voices: stereo pairs, filters, modulation envelopes, exclusive classes, stealing.
TEST_F(RenderCallsTest, FontNotesOnADrumChannelCallNothing) {
  font_kit::FontBuilder b;
  const int left = b.add_sample(font_kit::sine(3000, 30), 22050, 60, 100, 2900, SF_SAMPLE_LEFT, 1);
  b.add_sample(font_kit::sine(3000, 31), 22050, 60, 100, 2900, SF_SAMPLE_RIGHT, uint16_t(left));
  const int mono = b.add_sample(font_kit::sine(3000, 20), 22050, 60, 100, 2900);
  b.add_instrument_zone(font_kit::make_zone(left, {{GEN_SAMPLE_MODES, 3}, {GEN_FILTER_FC, 7000},
                                                   {GEN_FILTER_Q, 100}, {GEN_VIB_LFO_TO_PITCH, 30},
                                                   {GEN_MOD_ENV_TO_FILTER_FC, 2000},
                                                   {GEN_MOD_LFO_TO_VOLUME, 50}}));
  b.add_instrument_zone(font_kit::make_zone(mono, {{GEN_SAMPLE_MODES, 1}, {GEN_EXCLUSIVE_CLASS, 2}}));
  b.add_preset_zone(font_kit::make_zone(0));
  synth_settings_of(synth)->font_voices = MIN_FONT_VOICES;  // the pool fills: its stealing runs too
  ASSERT_EQ(size_font_pool(*engine), 0);
  live_engine_start(*engine);
  set_render_notices(*engine, message_ring_target(&ring));
  reset_counted_calls();
  start_counting_calls();
  for (int i = 0; i < 150; i++) {
    const uint8_t channel = i % 3 == 0 ? 0 : DRUM_CHANNEL;
    PlayEvent on{0, channel, PE_NOTE_ON, uint8_t(35 + i % 20), uint8_t(40 + i % 80)};
    start_font_note(*engine, &on, &b.font, b.preset());
    render_block(*engine, 300);
    PlayEvent off{0, channel, PE_NOTE_OFF, uint8_t(35 + (i + 7) % 20), 0};
    handle_note_off(*engine, &off);
    if (i % 17 == 0) silence_channel(*engine, channel);
    render_block(*engine, 200);
  }
  stop_counting_calls();
  set_render_notices(*engine, nullptr);
  expect_no_calls(counted_calls());
  EXPECT_GT(engine->notes_cut + engine->notes_lost, 0);
  for (const std::string& text : drained()) EXPECT_EQ(text.rfind("All notes off on channel ", 0), 0u) << text;
}

// The library's live render (through the shared library, whose calls reach
// the same counters): with the instruments preloaded, a stream of notes,
// controllers, program changes, bends and resets on patches and a font's
// presets calls nothing; without the preload the first note's load does.
class LibraryLiveCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    std::vector<int> wave;
    for (int i = 0; i < 400; i++) wave.push_back((i % 40) * 600 - 12000);
    PatchFileFields patch;
    patch.samples = {sample16(wave, 0, 400)};
    write_file(dir + "/tone.pat", build_patch(patch));
    write_file(dir + "/font.sf2", sf2_file(sf2_small_font()));
    write_file(dir + "/live.cfg", "dir " + dir + "\nbank 0\n0 tone.pat\n1 tone.pat\ndrumset 0\n36 tone.pat\n");
  }
  void TearDown() override {
    stop_counting_calls();
    quavelin_delete(synth);
    std::filesystem::remove_all(dir);
  }

  void make_synth(bool with_font) {
    synth = quavelin_new((dir + "/live.cfg").c_str(), RATE, 0);
    ASSERT_NE(synth, nullptr) << quavelin_error(nullptr);
    if (with_font) {
      ASSERT_EQ(quavelin_add_soundfont(synth, (dir + "/font.sf2").c_str()), 0);
    }
  }

  // Rounds of events (sent on this thread too) and 256-frame renders.
  void play(int rounds) {
    static const uint8_t gm_reset[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    for (int i = 0; i < rounds; i++) {
      const int channel = i % 4 == 3 ? DRUM_CHANNEL : i % 3;
      quavelin_program(synth, 1, i % 2, long(i % 50));
      quavelin_note_on(synth, channel, channel == DRUM_CHANNEL ? KICK : 50 + i % 30, 30 + i % 90, long(i % 200));
      quavelin_control(synth, channel, 7, 60 + i % 60, long(i % 100));
      quavelin_pitch_bend(synth, 0, (i * 997) % 16384, 10);
      quavelin_note_off(synth, channel, 50 + (i + 5) % 30, long(i % 256));
      if (i % 40 == 39) quavelin_send_midi(synth, gm_reset, sizeof gm_reset, 100);
      quavelin_render_live_s16(synth, out.data(), PERIOD);
    }
  }

  std::string dir;
  quavelin_synth* synth = nullptr;
  std::vector<int16_t> out = std::vector<int16_t>(PERIOD * 2);
};

TEST_F(LibraryLiveCallsTest, PreloadedPatchesAndFontPresetsCallNothing) {
  for (const bool with_font : {false, true}) {
    SCOPED_TRACE(with_font ? "a font" : "patches");
    make_synth(with_font);
    ASSERT_EQ(quavelin_preload(synth), 0) << quavelin_error(synth);
    reset_counted_calls();
    start_counting_calls();
    play(200);
    stop_counting_calls();
    expect_no_calls(counted_calls());
    quavelin_delete(synth);
    synth = nullptr;
  }
}

// With a song open (its instruments, loaded as it opens, are those the events
// play), the song's render takes the events at their frames, its steps
// ending where they fall, and calls nothing either.
TEST_F(LibraryLiveCallsTest, EventsIntoASongCallNothing) {
  make_synth(false);
  std::string track = smf_event(0, {0xC1, 1}) + smf_event(0, {0x91, 40, 90}) + smf_event(0, {0x99, KICK, 90});
  for (int note = 50; note < 80; note++) track += smf_event(0, {0x90, note, 1}) + smf_event(0, {0x80, note, 0});
  track += smf_event(22050 * 60, {0x81, 40, 0});  // a minute at a tick a frame
  const std::string file = smf_file(0, 11025, {smf_tempo(0, 500000) + track});
  quavelin_song* song = quavelin_open_memory(synth, file.data(), file.size());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  ASSERT_EQ(quavelin_note_on(synth, 0, 60, 1, 0), 0);  // from here on the song renders in step
  ASSERT_EQ(quavelin_render_s16(song, out.data(), PERIOD), PERIOD);
  reset_counted_calls();
  start_counting_calls();
  for (int i = 0; i < 200; i++) {
    const int channel = i % 4 == 3 ? DRUM_CHANNEL : i % 3;
    quavelin_program(synth, 1, i % 2, long(i % 50));
    quavelin_note_on(synth, channel, channel == DRUM_CHANNEL ? KICK : 50 + i % 30, 30 + i % 90, long(i % 200));
    quavelin_control(synth, channel, 7, 60 + i % 60, long(i % 100));
    quavelin_note_off(synth, channel, 50 + (i + 5) % 30, long(i % 256));
    quavelin_render_s16(song, out.data(), PERIOD - 1 + i % 3);
  }
  stop_counting_calls();
  expect_no_calls(counted_calls());
  quavelin_close(song);
}

// Sends that fail (a full queue, bad arguments) and options changed while
// rendering write no text and call nothing: an audio thread may make them.
TEST_F(LibraryLiveCallsTest, FailingSendsAndLiveOptionsCallNothing) {
  make_synth(true);
  ASSERT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_EVENT_QUEUE, 16), 0);
  ASSERT_EQ(quavelin_preload(synth), 0) << quavelin_error(synth);
  reset_counted_calls();
  start_counting_calls();
  int refused = 0;
  for (int i = 0; i < 40; i++) refused += quavelin_note_on(synth, 0, 60, 100, i) != 0;
  refused += quavelin_note_on(synth, 16, 60, 100, 0) != 0;
  refused += quavelin_pitch_bend(synth, 0, 20000, 0) != 0;
  refused += quavelin_set_live_option(synth, QUAVELIN_OPT_POLYPHONY, 3) != 0;
  const int set = quavelin_set_live_option(synth, QUAVELIN_OPT_REVERB_LEVEL, 10) +
                  quavelin_set_live_option(synth, QUAVELIN_OPT_FONT_VOICES, 20);
  quavelin_render_live_s16(synth, out.data(), PERIOD);
  stop_counting_calls();
  expect_no_calls(counted_calls());
  EXPECT_EQ(refused, 40 - 16 + 3);
  EXPECT_EQ(set, 0);
  EXPECT_STRNE(quavelin_send_error(synth), "");
}

TEST_F(LibraryLiveCallsTest, WithoutThePreloadTheFirstNoteLoadsItsInstrumentInTheRender) {
  make_synth(false);
  reset_counted_calls();
  start_counting_calls();
  play(1);
  stop_counting_calls();
  EXPECT_GT(counted_calls().allocations, 0) << describe(counted_calls());
}

}  // namespace

#endif
