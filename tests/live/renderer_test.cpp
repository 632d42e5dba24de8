// The live render side: events at their frames give what the file player
// gives for the same events; ring events keep their spacing one period late;
// notes wait for their instrument, or are dropped after LIVE_LOAD_WAIT_MS;
// a stop releases every note and finishes once they have rung out.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_internal.h"
#include "live/live.h"
#include "held_notices.h"
#include "live/live_internal.h"
#include "support/patch_builder.h"
#include "support/test_support.h"

namespace {

constexpr int32_t PERIOD = 256;

PlayEvent note_on(int note, int velocity = 100, int channel = 0) {
  return PlayEvent{0, uint8_t(channel), PE_NOTE_ON, uint8_t(note), uint8_t(velocity)};
}
PlayEvent note_off(int note, int channel = 0) {
  return PlayEvent{0, uint8_t(channel), PE_NOTE_OFF, uint8_t(note), 64};
}
PlayEvent event_of(int type, int a, int b = 0, int channel = 0) {
  return PlayEvent{0, uint8_t(channel), uint8_t(type), uint8_t(a), uint8_t(b)};
}

// A looped wave with an envelope, so that notes sound until released and then fade.
std::string test_patch() {
  std::vector<int> wave;
  for (int i = 0; i < 200; i++) wave.push_back(int(12000 * std::sin(i * 2 * M_PI / 50)));
  PatchSampleFields sample = sample16(wave, 0, 200);
  sample.modes |= PSM_ENVELOPE | PSM_SUSTAIN;
  sample.env_rate = {60, 60, 60, 30, 30, 30};
  PatchFileFields patch;
  patch.samples = {sample};
  return build_patch(patch);
}

class LiveRendererTest : public QuavelinTest {
 protected:
  void SetUp() override {
    QuavelinTest::SetUp();
    dir = make_temp_dir();
    write_file(dir + "/tone.pat", test_patch());
    for (int slot : {0, 5}) map_slot(TONE_BANK, slot);
    map_slot(DRUM_SET, 36);
    memory_output.sample_rate = 44100;
    settings.control_ratio = 44;
    renderer = std::make_unique<LiveRenderer>();
    renderer->engine = &engine;  // marking slots ready reads its banks
  }
  void TearDown() override {
    renderer.reset();
    QuavelinTest::TearDown();
    std::filesystem::remove_all(dir);
  }

  void map_slot(BankKind kind, int slot) {
    BankEntry& entry = define_bank(&banks, kind, 0)->entry[slot];
    entry.patch_name = strdup((dir + "/tone.pat").c_str());
    entry.opt_note = entry.opt_amp = entry.opt_pan = entry.opt_loop = entry.opt_env = entry.opt_tail = -1;
  }

  void preload(int drum, int slot) {
    mark_slot_ready(renderer.get(), drum, 0, slot,
                    load_bank_slot(&banks, test_loading(synth), drum ? DRUM_SET : TONE_BANK, 0, slot));
  }

  // Periods of PERIOD frames with the events given by absolute frame.
  std::vector<int32_t> render_live(const std::vector<std::pair<int32_t, PlayEvent>>& events, int periods) {
    start_renderer(renderer.get(), &engine, memory_output.sample_rate);
    std::vector<int32_t> out;
    std::vector<int32_t> block(PERIOD * 2);
    for (int p = 0; p < periods; p++) {
      std::vector<OffsetEvent> extra;
      for (const auto& [frame, event] : events)
        if (frame / PERIOD == p) extra.push_back(OffsetEvent{frame % PERIOD, event});
      render_period(renderer.get(), block.data(), PERIOD, extra.data(), int(extra.size()));
      out.insert(out.end(), block.begin(), block.end());
    }
    return out;
  }

  // The file player's mix values for the same events, as many as live gave.
  std::vector<int32_t> render_file(const std::vector<std::pair<int32_t, PlayEvent>>& events, size_t values) {
    std::vector<PlayEvent> list;
    for (auto [frame, event] : events) {
      event.time = frame;
      list.push_back(event);
    }
    const int32_t end = int32_t(values / 2);
    list.push_back(PlayEvent{end, 0, PE_END, 0, 0});
    run_event_loop(engine, list.data(), int(list.size()), end);
    std::vector<int32_t> out(memory_log.values.begin(), memory_log.values.begin() + long(values));
    reset_engine(engine);
    memory_log = MemoryOutputLog{};
    return out;
  }

  std::string dir;
  std::unique_ptr<LiveRenderer> renderer;
};

TEST_F(LiveRendererTest, EventsAtTheirFramesGiveTheFilePlayersRender) {
  preload(0, 0);
  preload(0, 5);
  preload(1, 36);
  settings.drum_channels = 1u << 9;
  const std::vector<std::pair<int32_t, PlayEvent>> events = {
      {100, note_on(60)},
      {255, note_on(64, 90)},
      {256, event_of(PE_PITCH_BEND, 0, 80)},
      {700, event_of(PE_PROGRAM, 5, 0, 1)},
      {701, note_on(67, 80, 1)},
      {900, event_of(PE_VOLUME, 70)},
      {1000, note_on(36, 127, 9)},
      {1500, event_of(PE_SUSTAIN, 127)},
      {1600, note_off(60)},
      {2300, event_of(PE_SUSTAIN, 0)},
      {2600, note_off(64)},
      {3000, event_of(PE_SYSTEM_RESET, 0)},
  };
  const std::vector<int32_t> live = render_live(events, 20);
  std::vector<std::pair<int32_t, PlayEvent>> file_events(events.begin(), events.end() - 1);
  file_events.push_back({3000, event_of(PE_NOTES_OFF, 0)});  // what the reset does to channel 0's notes
  file_events.push_back({3000, event_of(PE_NOTES_OFF, 0, 0, 1)});
  const std::vector<int32_t> file = render_file(file_events, live.size());
  ASSERT_EQ(live.size(), file.size());
  size_t first_difference = 0;
  while (first_difference < live.size() && live[first_difference] == file[first_difference]) first_difference++;
  EXPECT_EQ(first_difference, live.size()) << "live and file renders differ from value " << first_difference;
  EXPECT_NE(*std::max_element(live.begin(), live.end()), 0);
}

// Days of live playing: the position goes back by 2^30 frames before it
// could overflow, and a sounding note renders on as it would have.
TEST_F(LiveRendererTest, ThePositionWrapsAndTheNoteRendersOn) {
  preload(0, 0);
  constexpr int32_t WRAP = int32_t{1} << 30;
  std::vector<std::vector<int32_t>> renders;
  for (const int32_t from : {WRAP - 1000, -1000}) {
    start_renderer(renderer.get(), &engine, memory_output.sample_rate);
    engine.play_position = from;
    std::vector<int32_t> block(PERIOD * 2), all;
    const OffsetEvent on{10, note_on(60)};
    for (int p = 0; p < 8; p++) {
      render_period(renderer.get(), block.data(), PERIOD, p == 0 ? &on : nullptr, p == 0 ? 1 : 0);
      all.insert(all.end(), block.begin(), block.end());
    }
    EXPECT_LT(engine.play_position, WRAP);
    renders.push_back(all);
  }
  EXPECT_EQ(renders[0], renders[1]);
  EXPECT_NE(*std::max_element(renders[0].begin(), renders[0].end()), 0);
}

TEST_F(LiveRendererTest, RingEventsKeepTheirSpacingOnePeriodLater) {
  preload(0, 0);
  LiveSource source;
  start_renderer(renderer.get(), &engine, memory_output.sample_rate);
  renderer->sources[0] = &source;
  renderer->source_count = 1;
  // Stamped inside the previous period: 40 and 200 frames after it began.
  renderer->previous_start_ns = monotonic_ns() - NS_PER_SECOND;
  const int64_t frame_ns = NS_PER_SECOND / memory_output.sample_rate + 1;
  push_live_event(&source, note_on(60), renderer->previous_start_ns + 40 * frame_ns);
  push_live_event(&source, note_on(72), renderer->previous_start_ns + 200 * frame_ns);
  std::vector<int32_t> live(PERIOD * 2);
  render_period(renderer.get(), live.data(), PERIOD);

  const std::vector<int32_t> file = render_file({{40, note_on(60)}, {200, note_on(72)}}, live.size());
  EXPECT_EQ(live, file);
  EXPECT_EQ(renderer->counters.voices.load(), 2);
}

TEST_F(LiveRendererTest, NoteStartsWhenItsInstrumentArrives) {
  start_renderer(renderer.get(), &engine, memory_output.sample_rate);
  std::vector<int32_t> block(PERIOD * 2);
  OffsetEvent on{10, note_on(60)};
  render_period(renderer.get(), block.data(), PERIOD, &on, 1);
  EXPECT_EQ(live_sounding_voices(engine), 0);
  LoadRequest request;
  ASSERT_TRUE(renderer->requests.pop(&request));
  EXPECT_EQ(request.drum, 0);
  EXPECT_EQ(request.bank, 0);
  EXPECT_EQ(request.slot, 0);
  EXPECT_FALSE(renderer->requests.pop(&request)) << "asked once only";
  render_period(renderer.get(), block.data(), PERIOD);
  EXPECT_EQ(live_sounding_voices(engine), 0);
  request.instrument =
      load_bank_slot(&banks, test_loading(synth), TONE_BANK, 0, 0);  // what the loader thread does
  renderer->answers.push(request);
  render_period(renderer.get(), block.data(), PERIOD);
  EXPECT_EQ(live_sounding_voices(engine), 1);
  EXPECT_NE(block[2], 0) << "starts at the period's first frame (the envelope starts at 0)";
}

TEST_F(LiveRendererTest, NoteWaitingLongerThanTheLimitIsDropped) {
  start_renderer(renderer.get(), &engine, memory_output.sample_rate);
  std::vector<int32_t> block(PERIOD * 2);
  OffsetEvent on{0, note_on(62, 100, 3)};
  const uint32_t dropped_before = renderer->counters.dropped_notes.load();
  render_period(renderer.get(), block.data(), PERIOD, &on, 1);
  const int periods_in_limit = memory_output.sample_rate * LIVE_LOAD_WAIT_MS / 1000 / PERIOD;
  for (int p = 0; p < periods_in_limit - 1; p++) render_period(renderer.get(), block.data(), PERIOD);
  EXPECT_TRUE(take_held_notices(&renderer->notices).empty()) << "dropped before the limit";
  for (int p = 0; p < 2; p++) render_period(renderer.get(), block.data(), PERIOD);
  EXPECT_EQ(take_held_notices(&renderer->notices),
            std::vector<std::string>{"Note 62 on channel 4 dropped: program 0 still loading"});
  EXPECT_EQ(renderer->counters.dropped_notes.load(), dropped_before + 1);
  // The instrument arriving later starts nothing.
  LoadRequest request;
  ASSERT_TRUE(renderer->requests.pop(&request));
  request.instrument = load_bank_slot(&banks, test_loading(synth), TONE_BANK, 0, 0);
  renderer->answers.push(request);
  render_period(renderer.get(), block.data(), PERIOD);
  EXPECT_EQ(live_sounding_voices(engine), 0);
}

TEST_F(LiveRendererTest, NoteOffBeforeTheInstrumentCancelsTheNote) {
  start_renderer(renderer.get(), &engine, memory_output.sample_rate);
  std::vector<int32_t> block(PERIOD * 2);
  OffsetEvent events[] = {{0, note_on(60)}, {5, note_off(60)}};
  render_period(renderer.get(), block.data(), PERIOD, events, 2);
  LoadRequest request;
  ASSERT_TRUE(renderer->requests.pop(&request));
  request.instrument = load_bank_slot(&banks, test_loading(synth), TONE_BANK, 0, 0);
  renderer->answers.push(request);
  render_period(renderer.get(), block.data(), PERIOD);
  EXPECT_EQ(live_sounding_voices(engine), 0);
}

TEST_F(LiveRendererTest, ProgramChangeStartsLoadingAtOnce) {
  start_renderer(renderer.get(), &engine, memory_output.sample_rate);
  std::vector<int32_t> block(PERIOD * 2);
  OffsetEvent change{0, event_of(PE_PROGRAM, 5, 0, 2)};
  render_period(renderer.get(), block.data(), PERIOD, &change, 1);
  LoadRequest request;
  ASSERT_TRUE(renderer->requests.pop(&request));
  EXPECT_EQ(request.slot, 5);
}

TEST_F(LiveRendererTest, StopReleasesEveryNoteAndFinishesWhenTheyHaveRungOut) {
  preload(0, 0);
  start_renderer(renderer.get(), &engine, memory_output.sample_rate);
  std::vector<int32_t> block(PERIOD * 2);
  OffsetEvent events[] = {{0, event_of(PE_SUSTAIN, 127)}, {0, note_on(60)}, {0, note_on(64)}};
  render_period(renderer.get(), block.data(), PERIOD, events, 3);
  render_period(renderer.get(), block.data(), PERIOD);
  EXPECT_EQ(renderer->finished.load(), 0);
  renderer->stopping.store(1);
  int periods = 0;
  while (!renderer->finished.load() && periods < 1000) {
    render_period(renderer.get(), block.data(), PERIOD);
    periods++;
  }
  EXPECT_EQ(renderer->finished.load(), 1);
  EXPECT_GT(periods, 1) << "the released notes rang for a while";
  EXPECT_EQ(live_sounding_voices(engine), 0);
}

TEST_F(LiveRendererTest, QuietChannelsAreIgnored) {
  preload(0, 0);
  settings.quiet_channels = 1u << 4;
  start_renderer(renderer.get(), &engine, memory_output.sample_rate);
  std::vector<int32_t> block(PERIOD * 2);
  OffsetEvent on{0, note_on(60, 100, 4)};
  render_period(renderer.get(), block.data(), PERIOD, &on, 1);
  EXPECT_EQ(live_sounding_voices(engine), 0);
}

// --transpose moves live notes as it moves a song's: note 48 up 12 is the
// file player's note 60, its note-off ends it after the transposition
// changed, and a drum channel's note stays.
TEST_F(LiveRendererTest, NotesAreTransposedAsASongsAreAndDrumsStay) {
  preload(0, 0);
  preload(1, 36);
  const std::vector<std::pair<int32_t, PlayEvent>> moved = {
      {0, note_on(48)}, {100, note_on(36, 100, 9)}, {3000, note_off(48)}, {3000, note_off(36, 9)}};
  const std::vector<std::pair<int32_t, PlayEvent>> as_written = {
      {0, note_on(60)}, {100, note_on(36, 100, 9)}, {3000, note_off(60)}, {3000, note_off(36, 9)}};
  const std::vector<int32_t> reference = render_file(as_written, size_t(24) * PERIOD * 2);
  ASSERT_EQ(choose_transpose(engine, 12), 0);
  start_renderer(renderer.get(), &engine, memory_output.sample_rate);
  std::vector<int32_t> out;
  std::vector<int32_t> block(PERIOD * 2);
  for (int p = 0; p < 24; p++) {
    std::vector<OffsetEvent> extra;
    for (const auto& [frame, event] : moved)
      if (frame / PERIOD == p) extra.push_back(OffsetEvent{frame % PERIOD, event});
    if (p == 5) {
      ASSERT_EQ(choose_transpose(engine, -3), 0);  // the held note still ends at its note-off
    }
    render_period(renderer.get(), block.data(), PERIOD, extra.data(), int(extra.size()));
    out.insert(out.end(), block.begin(), block.end());
  }
  EXPECT_EQ(out, reference);
  EXPECT_NE(*std::max_element(out.begin(), out.end()), 0);
}

TEST_F(LiveRendererTest, SystemResetBringsEveryChannelBack) {
  preload(0, 0);
  start_renderer(renderer.get(), &engine, memory_output.sample_rate);
  std::vector<int32_t> block(PERIOD * 2);
  OffsetEvent events[] = {{0, event_of(PE_PROGRAM, 5, 0, 2)}, {0, event_of(PE_VOLUME, 10, 0, 2)},
                          {0, event_of(PE_BEND_RANGE, 12, 0, 2)}, {0, event_of(PE_BANK_SELECT, 3, 0, 2)},
                          {1, event_of(PE_SYSTEM_RESET, 0)}};
  render_period(renderer.get(), block.data(), PERIOD, events, 5);
  EXPECT_EQ(engine.channels[2].program, settings.default_program);
  EXPECT_EQ(engine.channels[2].volume, 90);
  EXPECT_EQ(engine.channels[2].bend_range, 2);
  EXPECT_EQ(engine.channels[2].bank, 0);
}

}  // namespace
