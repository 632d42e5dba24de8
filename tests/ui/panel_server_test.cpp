// The control panel's player side through the test sound server: a MIDI entry
// and then, by Auto Play, a FLAC entry play on the sound device; the sink's
// recording holds the MIDI render and the decoded FLAC sample for sample.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "engine/engine.h"
#include "output/output_internal.h"
#include "platform/media_player.h"
#include "platform/player_queue.h"
#include "support/hand_device.h"
#include "support/smf_builder.h"
#include "support/sound_check.h"
#include "support/test_support.h"
#include "ui/panel_view_double.h"
#include "ui/ui_internal.h"

namespace {

constexpr int RATE = 44100;          // the test sink's rate: nothing is resampled
constexpr int FLAC_FRAMES = 66150;   // 1.5 s
constexpr int CONTROL_RATIO = 44;

// Two bars of a piano arpeggio at 120 beats a minute: 4 s.
void write_short_song(const std::string& path) {
  std::string piano = smf_event(0, {0xC0, 0});
  const int notes[] = {60, 64, 67, 72, 57, 60, 64, 69};
  for (int step = 0; step < 16; step++) {
    const int note = notes[step % 8];
    piano += smf_event(0, {0x90, note, 90}) + smf_event(48, {0x80, note, 0});
  }
  write_file(path, smf_file(1, 96, {smf_tempo(0, 500000), piano}));
}

// Values from the first nonzero one of recording (at or after from) that agree
// with reference from its first nonzero value on; where the match began.
size_t matching_run(const std::vector<int16_t>& recording, size_t from,
                    const std::vector<int16_t>& reference, size_t* began) {
  size_t r = first_sound(recording, from), e = first_sound(reference);
  r -= r % 2;  // whole frames
  e -= e % 2;
  *began = r;
  size_t n = 0;
  while (r + n < recording.size() && e + n < reference.size() && recording[r + n] == reference[e + n]) n++;
  return e + n == reference.size() ? reference.size() - e : n;
}

class PanelServerTest : public QuavelinTest {
 protected:
  void SetUp() override {
    QuavelinTest::SetUp();
    data_ = patch_set_dir();
    if (data_.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
    if (const std::string why = sound_server_missing(); !why.empty()) GTEST_SKIP() << why;
    dir_ = make_temp_dir();
    song_ = dir_ + "/song.mid";
    flac_ = dir_ + "/tone.flac";
    write_short_song(song_);
    ASSERT_TRUE(write_ramp_file(flac_, RATE, 2, FLAC_FRAMES, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
  }
  void TearDown() override {
    reset_player_queue();
    reset_panel_state();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    QuavelinTest::TearDown();
  }
  void load_patch_set(Synth* into) {
    prepend_search_dir(synth_files_of(into), data_.c_str());
    ASSERT_EQ(load_test_config(into, "quavelin.cfg"), 0) << recorded_text();
    synth_settings_of(into)->control_ratio = CONTROL_RATIO;
  }
  // The song as the engine renders it (in a synthesizer of its own), as 16-bit values.
  std::vector<int16_t> render_song() {
    FreshSynth render;
    load_patch_set(render.synth);
    memory_output.sample_rate = RATE;
    memory_output.open(&memory_output);
    play_one_file(render.engine, song_.c_str());
    memory_output.close(&memory_output);
    std::vector<int16_t> values(memory_log.values.size());
    to_s16(memory_log.values.data(), int32_t(values.size()), values.data());
    return values;
  }
  // The panel set up to play entries on the device output.
  void set_up_panel(std::vector<std::string> entries) {
    reset_process_state();
    load_patch_set(synth);
    reset_panel_state();
    reset_player_queue();
    view = ViewLog{};
    view.entries = std::move(entries);
    panel_view = &recording_view;
    current_interface = &panel_interface;
    connect_interface_to(engine);
    show_engine_in_panel(&engine);  // as after start
    panel_interface.opened = 1;
    panel_interface.verbosity = LVL_NORMAL;  // the log then holds errors and warnings only
    output.current_output = &device_output;
    device_output.sample_rate = RATE;
  }
  std::string data_, dir_, song_, flac_;
};

TEST_F(PanelServerTest, AMidiEntryAndAFlacEntryReachTheSinkSampleForSample) {
  const std::vector<int16_t> song = render_song();
  ASSERT_GT(song.size(), size_t(4 * RATE * 2));
  std::vector<int16_t> tone;
  for (int f = 0; f < FLAC_FRAMES; f++)
    for (int c = 0; c < 2; c++) tone.push_back(ramp_sample(f, c));

  set_up_panel({song_, flac_});
  view.auto_play = true;
  view.auto_play_answers = 1;  // on from the song to the FLAC, then idle

  SinkRecorder recorder(dir_ + "/recording.raw");
  ASSERT_TRUE(recorder.running()) << "parec could not record the test sink";
  ASSERT_EQ(device_output.open(&device_output), 0) << joined(logged_texts());
  play_from_list(name_buffer(song_), 0);
  device_output.close(&device_output);
  const std::vector<int16_t> recording = recorder.stop();
  EXPECT_EQ(joined(logged_texts()), "");

  size_t song_at = 0, tone_at = 0;
  const size_t song_match = matching_run(recording, 0, song, &song_at);
  EXPECT_EQ(song_match, song.size() - first_sound(song) + first_sound(song) % 2)
      << "the song differs at frame " << song_match / 2;
  const size_t tone_match = matching_run(recording, song_at + song_match, tone, &tone_at);
  EXPECT_EQ(tone_match, tone.size()) << "the FLAC differs at frame " << tone_match / 2;
  EXPECT_EQ(first_sound(recording, tone_at + tone_match), recording.size()) << "sound after the FLAC";
  std::printf("[ figures ] song from frame %zu, FLAC from frame %zu of the recording\n", song_at / 2,
              tone_at / 2);
}

// Pause and Resume as the window thread makes them, in the middle of the
// song: the sink hears a silence as long as the pause, and then the song goes
// on from where it stopped, sample for sample.
TEST_F(PanelServerTest, APauseInTheMiddleOfASongIsASilenceAndNothingElse) {
  const std::vector<int16_t> song = render_song();
  set_up_panel({song_});
  device_output.buffer_fragments = 16;  // 0.7 s ahead: the player is mid-song at the pause

  SinkRecorder recorder(dir_ + "/recording.raw");
  ASSERT_TRUE(recorder.running()) << "parec could not record the test sink";
  ASSERT_EQ(device_output.open(&device_output), 0) << joined(logged_texts());
  std::thread window([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    pause_output(output);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    resume_output(output);
  });
  play_from_list(name_buffer(song_), 0);
  window.join();
  device_output.close(&device_output);
  const std::vector<int16_t> recording = recorder.stop();
  EXPECT_EQ(joined(logged_texts()), "");

  size_t song_at = 0;
  size_t before = matching_run(recording, 0, song, &song_at);
  before -= before % 2;  // whole frames
  const size_t from = first_sound(song);
  ASSERT_LT(from + before, song.size()) << "the whole song played without a pause";
  // The rest of the song follows a silence somewhere within the next 3 s.
  const size_t gap_start = song_at + before;
  const std::vector<int16_t> rest(song.begin() + long(from + before), song.end());
  const auto goes_on_at = [&](size_t at) {
    return at + rest.size() <= recording.size() &&
           std::equal(rest.begin(), rest.end(), recording.begin() + long(at));
  };
  size_t gap = 0;
  while (gap < size_t(3 * RATE * 2) && !goes_on_at(gap_start + gap)) gap += 2;
  ASSERT_LT(gap, size_t(3 * RATE * 2)) << "the song does not go on after the pause";
  EXPECT_EQ(first_sound(std::vector<int16_t>(recording.begin() + long(gap_start),
                                             recording.begin() + long(gap_start + gap))),
            gap)
      << "sound within the pause";
  EXPECT_GT(gap / 2, size_t(RATE * 8 / 10)) << "the pause was shorter than the 1 s asked";
  std::printf("[ figures ] paused at %.3f s of the song for %.3f s\n", double(before / 2) / RATE,
              double(gap / 2) / RATE);
}

}  // namespace
