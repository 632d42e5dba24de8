// Live events through the C API: a note sounds from the frame it was sent
// for, whatever the size of the render calls; a stream of events renders
// what the same events written as a MIDI file render; SysEx resets, the
// queue's size and its losses, a missing instrument reported once, rates up
// to 192 kHz, and a sender on one thread with the render on another.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quavelin/quavelin.h"
#include "support/patch_builder.h"
#include "support/sf2_builder.h"
#include "support/smf_builder.h"
#include "support/test_support.h"

namespace {

constexpr unsigned RATE = 22050;
constexpr int CONTROL_PERIOD = 22;  // rate / 1000: the control ratio derived at this rate
constexpr int MISSING_PROGRAM = 3;  // mapped to a patch file that is not there

// A looped cosine with no envelope: a note is loud from its first frame on.
std::string tone_patch() {
  std::vector<int> wave;
  for (int i = 0; i < 100; i++) wave.push_back(int(12000 * std::cos(i * 2 * M_PI / 50)));
  PatchFileFields patch;
  patch.samples = {sample16(wave, 0, 100)};
  return build_patch(patch);
}

// A folder with the tone as program 0 and drum 36, and a program whose patch is missing.
class LiveEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    write_file(dir + "/tone.pat", tone_patch());
    write_file(dir + "/live.cfg", "dir " + dir + "\nbank 0\n0 tone.pat\n" + std::to_string(MISSING_PROGRAM) +
                                      " missing.pat\ndrumset 0\n36 tone.pat\n");
  }
  void TearDown() override {
    for (quavelin_synth* synth : made) quavelin_delete(synth);
    std::filesystem::remove_all(dir);
  }

  quavelin_synth* new_synth(unsigned rate = RATE) {
    quavelin_synth* synth = quavelin_new((dir + "/live.cfg").c_str(), rate, 0);
    EXPECT_NE(synth, nullptr) << quavelin_error(nullptr);
    if (synth) made.push_back(synth);
    return synth;
  }

  std::string dir;
  std::vector<quavelin_synth*> made;
};

std::vector<int16_t> render_calls(quavelin_synth* synth, long call, long frames) {
  std::vector<int16_t> all;
  std::vector<int16_t> block(size_t(call) * 2);
  for (long done = 0; done < frames; done += call) {
    EXPECT_EQ(quavelin_render_live_s16(synth, block.data(), call), call) << quavelin_error(synth);
    all.insert(all.end(), block.begin(), block.end());
  }
  return all;
}

long first_sounding_frame(const std::vector<int16_t>& frames) {
  for (size_t i = 0; i < frames.size(); i++)
    if (frames[i] != 0) return long(i / 2);
  return -1;
}

struct StartCase {
  long call;   // frames per render call
  long frame;  // the note's frame from the first call's start
};

// Frames 0, 1, 63, 64 and 1000 in calls of 1, 64 and 4096 frames.
const std::vector<StartCase> START_CASES = [] {
  std::vector<StartCase> cases;
  for (long call : {1L, 64L, 4096L})
    for (long frame : {0L, 1L, 63L, 64L, 1000L}) cases.push_back({call, frame});
  return cases;
}();

std::string start_case_name(const ::testing::TestParamInfo<StartCase>& info) {
  return "Frame" + std::to_string(info.param.frame) + "InCallsOf" + std::to_string(info.param.call);
}

class NoteStartTest : public LiveEventsTest, public ::testing::WithParamInterface<StartCase> {};

// The note is sent just before the call its frame falls in, at its offset there.
TEST_P(NoteStartTest, SoundsFromItsFrame) {
  const auto [call, frame] = GetParam();
  quavelin_synth* synth = new_synth();
  ASSERT_EQ(quavelin_preload(synth), 0) << quavelin_error(synth);
  const long calls = (frame + 200) / call + 1;
  std::vector<int16_t> all;
  std::vector<int16_t> block(size_t(call) * 2);
  for (long c = 0; c < calls; c++) {
    if (c == frame / call) {
      ASSERT_EQ(quavelin_note_on(synth, 0, 60, 100, frame % call), 0) << quavelin_error(nullptr);
    }
    ASSERT_EQ(quavelin_render_live_s16(synth, block.data(), call), call);
    all.insert(all.end(), block.begin(), block.end());
  }
  EXPECT_EQ(first_sounding_frame(all), frame);
}

INSTANTIATE_TEST_SUITE_P(Frames, NoteStartTest, ::testing::ValuesIn(START_CASES),
                         start_case_name);

TEST_F(LiveEventsTest, AFramePastTheCallPlaysAtTheNextCallsStart) {
  quavelin_synth* synth = new_synth();
  ASSERT_EQ(quavelin_preload(synth), 0);
  ASSERT_EQ(quavelin_note_on(synth, 0, 60, 100, 500), 0);
  const std::vector<int16_t> frames = render_calls(synth, 64, 256);
  EXPECT_EQ(first_sounding_frame(frames), 64);
}

TEST_F(LiveEventsTest, EventsSentOutOfOrderPlayInFrameOrder) {
  quavelin_synth* synth = new_synth();
  ASSERT_EQ(quavelin_preload(synth), 0);
  ASSERT_EQ(quavelin_note_off(synth, 0, 60, 100), 0);
  ASSERT_EQ(quavelin_note_on(synth, 0, 60, 100, 40), 0);
  const std::vector<int16_t> frames = render_calls(synth, 256, 256);
  EXPECT_EQ(first_sounding_frame(frames), 40);
}

struct Timed {
  long frame;
  std::vector<uint8_t> bytes;
};

// `length` frames rendered in calls of `call` by render(block, call), each
// event sent just before the call its frame falls in, at its offset there.
template <typename Render>
std::vector<int16_t> sent_in_calls(quavelin_synth* synth, const std::vector<Timed>& events, long call, long length,
                                   Render render) {
  std::vector<int16_t> all;
  std::vector<int16_t> block(size_t(call) * 2);
  size_t next = 0;
  for (long start = 0; start < length; start += call) {
    for (; next < events.size() && events[next].frame < start + call; next++) {
      const Timed& e = events[next];
      EXPECT_EQ(quavelin_send_midi(synth, e.bytes.data(), e.bytes.size(), e.frame - start), 0);
    }
    EXPECT_EQ(render(block.data(), call), call);
    all.insert(all.end(), block.begin(), block.end());
  }
  return all;
}

// The events as track data whose tick is a frame, a last event at `length`.
std::string track_of(const std::vector<Timed>& events, long length, const std::string& last) {
  std::string track;
  long previous = 0;
  for (const Timed& e : events) {
    track += smf_vlq(uint32_t(e.frame - previous)) + std::string(e.bytes.begin(), e.bytes.end());
    previous = e.frame;
  }
  return track + smf_vlq(uint32_t(length - previous)) + last;
}

// The first `length` frames of a song file.
std::vector<int16_t> file_frames(quavelin_synth* synth, const std::string& file, long length) {
  quavelin_song* song = quavelin_open_memory(synth, file.data(), file.size());
  EXPECT_NE(song, nullptr) << quavelin_error(synth);
  std::vector<int16_t> frames(size_t(length) * 2);
  if (!song) return frames;
  EXPECT_EQ(quavelin_render_s16(song, frames.data(), length), length);
  quavelin_close(song);
  return frames;
}

// Note, controller, program and bend events at frames on control-period
// boundaries, sent through the API and written as a file whose tick is a
// frame (11025 ticks a quarter at 500000 us: 22050 ticks a second).
TEST_F(LiveEventsTest, AStreamRendersAsTheSameEventsInAFile) {
  const long p = CONTROL_PERIOD;
  const std::vector<Timed> events = {
      {0, {0x90, 60, 100}},        {10 * p, {0x90, 67, 80}},   {30 * p, {0xB0, 7, 90}},
      {50 * p, {0xE0, 0, 80}},     {70 * p, {0x80, 60, 64}},   {90 * p, {0xB0, 64, 127}},
      {100 * p, {0x80, 67, 64}},   {120 * p, {0xB0, 64, 0}},   {130 * p, {0x99, 36, 110}},
      {150 * p, {0xB0, 10, 20}},   {160 * p, {0x90, 64, 90}},  {200 * p, {0x80, 64, 0}},
  };
  const long length = 260 * p;

  const std::string file = smf_file(0, 11025, {smf_tempo(0, 500000) + track_of(events, length, smf_bytes({0xB0, 7, 90}))});
  const std::vector<int16_t> from_file = file_frames(new_synth(), file, length);

  for (const long call : {256L, 1000L, 4096L}) {
    quavelin_synth* synth = new_synth();
    ASSERT_EQ(quavelin_preload(synth), 0);
    std::vector<int16_t> live = sent_in_calls(
        synth, events, call, length, [&](int16_t* block, long n) { return quavelin_render_live_s16(synth, block, n); });
    live.resize(from_file.size());
    size_t differ = 0;
    while (differ < live.size() && live[differ] == from_file[differ]) differ++;
    EXPECT_EQ(differ, live.size()) << "calls of " << call << ": the renders differ from value " << differ;
  }
  EXPECT_NE(*std::max_element(from_file.begin(), from_file.end()), 0);
}

// Running status, a message cut short by the next status, stray data bytes
// and real-time bytes in one run of bytes: what --live makes of them.
TEST_F(LiveEventsTest, BytesDecodeAsLivePlayingDecodesThem) {
  quavelin_synth* a = new_synth();
  quavelin_synth* b = new_synth();
  ASSERT_EQ(quavelin_preload(a), 0);
  ASSERT_EQ(quavelin_preload(b), 0);
  const uint8_t run[] = {0x40, 0x90, 60, 100, 0xF8, 64, 90, 0x90, 72, 0xB0, 7, 100};
  ASSERT_EQ(quavelin_send_midi(a, run, sizeof run, 0), 0);
  ASSERT_EQ(quavelin_note_on(b, 0, 60, 100, 0), 0);
  ASSERT_EQ(quavelin_note_on(b, 0, 64, 90, 0), 0);
  ASSERT_EQ(quavelin_control(b, 0, 7, 100, 0), 0);
  EXPECT_EQ(render_calls(a, 512, 1024), render_calls(b, 512, 1024));
}

struct ResetCase {
  const char* name;
  std::vector<uint8_t> sysex;  // between silencing channel 0 and the note
  bool sounds;
};

class ResetTest : public LiveEventsTest, public ::testing::WithParamInterface<ResetCase> {};

// Volume 0 silences channel 0; a reset brings its volume back before the note.
TEST_P(ResetTest, ResetRestoresTheChannels) {
  quavelin_synth* synth = new_synth();
  ASSERT_EQ(quavelin_preload(synth), 0);
  ASSERT_EQ(quavelin_control(synth, 0, 7, 0, 0), 0);
  const std::vector<uint8_t>& sysex = GetParam().sysex;
  if (!sysex.empty()) {
    ASSERT_EQ(quavelin_send_midi(synth, sysex.data(), sysex.size(), 10), 0);
  }
  ASSERT_EQ(quavelin_note_on(synth, 0, 60, 100, 20), 0);
  const std::vector<int16_t> frames = render_calls(synth, 512, 512);
  EXPECT_EQ(first_sounding_frame(frames), GetParam().sounds ? 20 : -1);
}

INSTANTIATE_TEST_SUITE_P(
    SysEx, ResetTest,
    ::testing::Values(ResetCase{"None", {}, false}, ResetCase{"GmSystemOn", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, true},
                      ResetCase{"GsReset", {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}, true},
                      ResetCase{"OtherSysEx", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, false}),
    [](const ::testing::TestParamInfo<ResetCase>& param) { return std::string(param.param.name); });

struct Collected {
  std::vector<std::string> texts;
};
void collect(void* user, int, const char* text) { static_cast<Collected*>(user)->texts.push_back(text); }

// Without a preload the note loads its instrument inside the render; the
// one whose file is missing is reported once (its load's lines), after the
// render calls.
TEST_F(LiveEventsTest, AMissingInstrumentIsReportedOnceAfterTheRenders) {
  quavelin_synth* synth = new_synth();
  Collected messages;
  quavelin_set_message_callback(synth, collect, &messages);
  ASSERT_EQ(quavelin_program(synth, 0, MISSING_PROGRAM, 0), 0);
  ASSERT_EQ(quavelin_program(synth, 1, 0, 0), 0);
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(quavelin_note_on(synth, 0, 60, 100, 5), 0);
    ASSERT_EQ(quavelin_note_on(synth, 1, 62, 100, 5), 0);
    std::vector<int16_t> frames = render_calls(synth, 128, 128);
    EXPECT_EQ(first_sounding_frame(frames), round == 0 ? 5 : 0) << "the program 0 note sounds";
    EXPECT_TRUE(messages.texts.empty()) << "nothing comes during a render";
  }
  ASSERT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_VERBOSITY, 0), 0);  // a call that is not a render
  const long reports = std::count_if(messages.texts.begin(), messages.texts.end(), [](const std::string& text) {
    return text.find("Couldn't load instrument missing.pat") != std::string::npos;
  });
  EXPECT_EQ(reports, 1) << ::testing::PrintToString(messages.texts);
}

TEST_F(LiveEventsTest, AFullQueueRefusesAndCountsTheLoss) {
  quavelin_synth* synth = new_synth();
  ASSERT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_EVENT_QUEUE, 16), 0);
  for (int i = 0; i < 16; i++) ASSERT_EQ(quavelin_note_on(synth, 0, 60 + i, 100, i), 0);
  EXPECT_EQ(quavelin_note_on(synth, 0, 90, 100, 0), -1);
  EXPECT_NE(std::string(quavelin_send_error(synth)).find("full"), std::string::npos) << quavelin_send_error(synth);
  const uint8_t two[] = {0x90, 91, 100, 92, 100};
  EXPECT_EQ(quavelin_send_midi(synth, two, sizeof two, 0), -1);
  EXPECT_EQ(quavelin_events_lost(synth), 3u);
  render_calls(synth, 64, 64);
  EXPECT_EQ(quavelin_note_on(synth, 0, 90, 100, 0), 0) << "room again once rendered";
  EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_EVENT_QUEUE, 15), -1);
}

TEST_F(LiveEventsTest, APreloadReportsAFontThatCannotBeRead) {
  quavelin_synth* synth = new_synth();
  ASSERT_EQ(quavelin_add_soundfont(synth, (dir + "/no-such.sf2").c_str()), 0);
  EXPECT_EQ(quavelin_preload(synth), -1);
  EXPECT_NE(std::string(quavelin_error(synth)).find("could not be read"), std::string::npos) << quavelin_error(synth);
  ASSERT_EQ(quavelin_note_on(synth, 0, 60, 100, 0), 0);
  EXPECT_EQ(first_sounding_frame(render_calls(synth, 64, 64)), 0) << "the patches play on";
}

// A font added once live playing has started plays from the next preload on.
TEST_F(LiveEventsTest, AFontAddedLaterPlaysAfterTheNextPreload) {
  write_file(dir + "/font.sf2", sf2_file(sf2_small_font()));
  quavelin_synth* synth = new_synth();
  ASSERT_EQ(quavelin_preload(synth), 0);
  ASSERT_EQ(quavelin_note_on(synth, 0, 60, 100, 0), 0);
  const std::vector<int16_t> patch = render_calls(synth, 256, 256);
  ASSERT_EQ(quavelin_note_off(synth, 0, 60, 0), 0);
  render_calls(synth, 256, 22050);  // the note dies away
  ASSERT_EQ(quavelin_add_soundfont(synth, (dir + "/font.sf2").c_str()), 0);
  ASSERT_EQ(quavelin_preload(synth), 0) << quavelin_error(synth);
  ASSERT_EQ(quavelin_note_on(synth, 0, 60, 100, 0), 0);
  const std::vector<int16_t> font = render_calls(synth, 256, 256);
  EXPECT_NE(first_sounding_frame(font), -1);
  EXPECT_NE(font, patch) << "still the patch";
}

// A font played live rings through the send effects as a song's notes do:
// the reverb (controller 91 starts at 40) goes on after the dry note has
// died away, and with the effects off the same events end where it ends.
// The programs a host shows: each font preset by bank and program, the kits
// in bank 128; a second font's program that the first also defines is the
// second's (it plays it), and one only it defines is listed too.
TEST_F(LiveEventsTest, TheFontsProgramsAreListedByBankAndProgram) {
  Sf2Font second = sf2_small_font();
  second.presets = {{"Other piano", 0, 0, second.presets[0].zones}, {"Organ", 19, 0, second.presets[0].zones}};
  write_file(dir + "/small.sf2", sf2_file(sf2_small_font()));
  write_file(dir + "/second.sf2", sf2_file(second));
  quavelin_synth* synth = new_synth();
  using Listed = std::vector<std::pair<std::pair<int, int>, std::string>>;
  const auto visit = [](void* user, int bank, int program, const char* name) {
    static_cast<Listed*>(user)->push_back({{bank, program}, name});
  };
  Listed listed;
  EXPECT_EQ(quavelin_font_programs(synth, visit, &listed), 0) << "no font read yet";
  ASSERT_EQ(quavelin_add_soundfont(synth, (dir + "/small.sf2").c_str()), 0);
  ASSERT_EQ(quavelin_add_soundfont(synth, (dir + "/second.sf2").c_str()), 0);
  ASSERT_EQ(quavelin_preload(synth), 0) << quavelin_error(synth);
  ASSERT_EQ(quavelin_font_programs(synth, visit, &listed), 4);
  const Listed wanted = {{{0, 0}, "Other piano"}, {{0, 19}, "Organ"}, {{8, 5}, "Bank8"}, {{128, 0}, "Kit"}};
  EXPECT_EQ(listed, wanted);
}

TEST_F(LiveEventsTest, AFontPlayedLiveRingsThroughTheEffects) {
  write_file(dir + "/font.sf2", sf2_file(sf2_small_font()));
  auto played = [&](bool effects) {
    quavelin_synth* synth = new_synth();
    if (!effects) {
      for (int option : {QUAVELIN_OPT_REVERB, QUAVELIN_OPT_CHORUS, QUAVELIN_OPT_LIMITER})
        EXPECT_EQ(quavelin_set_option(synth, option, 0), 0);
    }
    EXPECT_EQ(quavelin_add_soundfont(synth, (dir + "/font.sf2").c_str()), 0);
    EXPECT_EQ(quavelin_preload(synth), 0) << quavelin_error(synth);
    EXPECT_EQ(quavelin_note_on(synth, 0, 60, 100, 0), 0);
    std::vector<int16_t> frames = render_calls(synth, 256, 2048);
    EXPECT_EQ(quavelin_note_off(synth, 0, 60, 0), 0);
    const std::vector<int16_t> rest = render_calls(synth, 256, RATE);
    frames.insert(frames.end(), rest.begin(), rest.end());
    return frames;
  };
  auto last_sounding_frame = [](const std::vector<int16_t>& frames) {
    for (size_t i = frames.size(); i > 0; i--)
      if (frames[i - 1] != 0) return long(i - 1) / 2;
    return -1L;
  };
  const std::vector<int16_t> dry = played(false), wet = played(true);
  const long dry_end = last_sounding_frame(dry);
  ASSERT_GT(dry_end, 0);
  EXPECT_GT(last_sounding_frame(wet), dry_end + RATE / 10) << "no reverb tail";
}

struct BadCall {
  const char* name;
  int (*call)(quavelin_synth* synth);
};

class BadArgumentTest : public LiveEventsTest, public ::testing::WithParamInterface<BadCall> {};

// Senders give their reasons as constant texts of the synthesizer's (a
// handle that is no synthesizer's to the sending thread); a render to its synthesizer.
TEST_P(BadArgumentTest, RefusedWithAReason) {
  quavelin_synth* synth = new_synth();
  EXPECT_STREQ(quavelin_send_error(synth), "");
  EXPECT_EQ(GetParam().call(synth), -1);
  EXPECT_NE(std::string(quavelin_send_error(synth)) + quavelin_error(nullptr) + quavelin_error(synth), "");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BadArgumentTest,
    ::testing::Values(BadCall{"ChannelSixteen", [](quavelin_synth* s) { return quavelin_note_on(s, 16, 60, 1, 0); }},
                      BadCall{"Velocity128", [](quavelin_synth* s) { return quavelin_note_on(s, 0, 60, 128, 0); }},
                      BadCall{"NegativeFrame", [](quavelin_synth* s) { return quavelin_note_off(s, 0, 60, -1); }},
                      BadCall{"BendPastTheTop", [](quavelin_synth* s) { return quavelin_pitch_bend(s, 0, 16384, 0); }},
                      BadCall{"NoBytes", [](quavelin_synth* s) { return quavelin_send_midi(s, nullptr, 3, 0); }},
                      BadCall{"LiveOptionNotChangingWhileRendering",
                              [](quavelin_synth* s) { return quavelin_set_live_option(s, QUAVELIN_OPT_POLYPHONY, 8); }},
                      BadCall{"LiveVoicesPastTheTop",
                              [](quavelin_synth* s) { return quavelin_set_live_option(s, QUAVELIN_OPT_FONT_VOICES, 1025); }},
                      BadCall{"NotASynth",
                              [](quavelin_synth*) { return quavelin_program(reinterpret_cast<quavelin_synth*>(8), 0, 1, 0); }},
                      BadCall{"RenderWithNoCount",
                              [](quavelin_synth* s) {
                                float f[2];
                                return int(quavelin_render_live_f32(s, f, 0));
                              }}),
    [](const ::testing::TestParamInfo<BadCall>& param) { return std::string(param.param.name); });

TEST_F(LiveEventsTest, FloatFramesAreTheSixteenBitFramesFiner) {
  quavelin_synth* a = new_synth();
  quavelin_synth* b = new_synth();
  for (quavelin_synth* s : {a, b}) ASSERT_EQ(quavelin_note_on(s, 0, 60, 100, 3), 0);
  std::vector<int16_t> s16(1024);
  std::vector<float> f32(1024);
  ASSERT_EQ(quavelin_render_live_s16(a, s16.data(), 512), 512);
  ASSERT_EQ(quavelin_render_live_f32(b, f32.data(), 512), 512);
  for (size_t i = 0; i < s16.size(); i++) ASSERT_NEAR(f32[i] * 32768.0f, float(s16[i]), 1.0f) << i;
}

// Zero crossings a second of a held note: the same pitch at every rate.
TEST_F(LiveEventsTest, RatesUpTo192kHzPlayAtTheSamePitch) {
  std::vector<double> crossings;
  for (unsigned rate : {8000u, 48000u, 96000u, 192000u}) {
    quavelin_synth* synth = new_synth(rate);
    ASSERT_NE(synth, nullptr);
    ASSERT_EQ(quavelin_note_on(synth, 0, 60, 100, 0), 0);
    const std::vector<int16_t> frames = render_calls(synth, long(rate) / 4, long(rate) / 2);
    int count = 0;
    for (size_t i = 2; i < frames.size(); i += 2) count += (frames[i - 2] < 0) != (frames[i] < 0);
    crossings.push_back(count * 2.0);
  }
  for (double c : crossings) EXPECT_NEAR(c, crossings[1], crossings[1] * 0.01) << ::testing::PrintToString(crossings);
  EXPECT_EQ(quavelin_new((dir + "/live.cfg").c_str(), 192001, 0), nullptr);
}

// ---- With a song open ----

// A song of one long note on channel 1 (program 0, the tone), for events on channel 0 to mix into.
std::string held_note_song(long frames) {
  const std::string track = smf_tempo(0, 500000) + smf_event(0, {0xC1, 0}) + smf_event(0, {0x91, 48, 90}) +
                            smf_event(uint32_t(frames), {0x81, 48, 64});
  return smf_file(0, 11025, {track});  // a tick is a frame at 22050 Hz
}

// The song's frames in calls of `call`, with a note on channel 0 sent before
// the call its frame falls in (frame -1: no note), songs in step from the start.
std::vector<int16_t> song_with_note(quavelin_synth* synth, const std::string& file, long call, long frames,
                                    long note_frame) {
  EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_SONG_IN_STEP, 1), 0) << quavelin_error(synth);
  quavelin_song* song = quavelin_open_memory(synth, file.data(), file.size());
  EXPECT_NE(song, nullptr) << quavelin_error(synth);
  if (!song) return {};
  std::vector<int16_t> all;
  std::vector<int16_t> block(size_t(call) * 2);
  for (long start = 0; start < frames; start += call) {
    if (note_frame >= start && note_frame < start + call) {
      EXPECT_EQ(quavelin_note_on(synth, 0, 67, 100, note_frame - start), 0) << quavelin_error(nullptr);
    }
    EXPECT_EQ(quavelin_render_s16(song, block.data(), call), call) << quavelin_error(synth);
    all.insert(all.end(), block.begin(), block.end());
  }
  quavelin_close(song);
  return all;
}

long first_difference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    if (a[i] != b[i]) return long(i / 2);
  return -1;
}

class NoteInASongTest : public LiveEventsTest, public ::testing::WithParamInterface<StartCase> {};

// The song alone and the song with the note, in the same calls: they part
// at the note's frame.
TEST_P(NoteInASongTest, SoundsFromItsFrameMixedIntoTheSong) {
  const auto [call, frame] = GetParam();
  const long frames = ((frame + 200) / call + 1) * call;
  const std::string file = held_note_song(frames + 1000);
  const std::vector<int16_t> alone = song_with_note(new_synth(), file, call, frames, -1);
  const std::vector<int16_t> with_note = song_with_note(new_synth(), file, call, frames, frame);
  ASSERT_NE(first_sounding_frame(alone), -1) << "the song sounds";
  EXPECT_EQ(first_difference(alone, with_note), frame);
}

INSTANTIATE_TEST_SUITE_P(Frames, NoteInASongTest, ::testing::ValuesIn(START_CASES),
                         start_case_name);

TEST_F(LiveEventsTest, ASongOpenTakesTheEventsIntoItsRender) {
  quavelin_synth* synth = new_synth();
  const std::string file = smf_file(0, 96, {smf_event(0, {0xB0, 7, 100}) + smf_event(960, {0xB0, 7, 100})});
  quavelin_song* song = quavelin_open_memory(synth, file.data(), file.size());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  std::vector<int16_t> frames(4096);
  EXPECT_EQ(quavelin_render_live_s16(synth, frames.data(), 2048), -1) << "the song's render plays the events";
  ASSERT_EQ(quavelin_note_on(synth, 0, 60, 100, 300), 0);
  ASSERT_EQ(quavelin_render_s16(song, frames.data(), 2048), 2048);
  EXPECT_EQ(first_sounding_frame(frames), 300);
  quavelin_close(song);
}

// Events sent into a song (the first before its first render, which puts the
// song in step) render as a file with the song's track and theirs.
TEST_F(LiveEventsTest, EventsIntoASongRenderAsTheirTrackBesideTheSongs) {
  const long p = CONTROL_PERIOD;
  const std::vector<Timed> events = {
      {0, {0xB0, 7, 110}},        {10 * p, {0x90, 67, 80}}, {40 * p, {0xE0, 0, 70}},
      {70 * p, {0x80, 67, 64}},   {95 * p, {0x90, 72, 90}}, {150 * p, {0x80, 72, 64}},
  };
  const long length = 200 * p;
  // The song's note at 0: what comes before a song's first note is left out.
  const std::string song_track = smf_tempo(0, 500000) + smf_event(0, {0xC1, 0}) + smf_event(0, {0x91, 48, 90}) +
                                 smf_event(uint32_t(180 * p), {0x81, 48, 64});
  const std::string live_track = track_of(events, length, smf_bytes({0xB1, 7, 100}));
  const std::string both = smf_file(1, 11025, {song_track, live_track});
  const std::string alone = smf_file(0, 11025, {song_track + smf_vlq(uint32_t(length - 180 * p)) +
                                                smf_bytes({0xB1, 7, 100})});

  const std::vector<int16_t> from_file = file_frames(new_synth(), both, length);

  for (const long call : {256L, 1000L, 4096L}) {
    quavelin_synth* synth = new_synth();
    quavelin_song* song = quavelin_open_memory(synth, alone.data(), alone.size());
    ASSERT_NE(song, nullptr) << quavelin_error(synth);
    std::vector<int16_t> mixed = sent_in_calls(
        synth, events, call, length, [&](int16_t* block, long n) { return quavelin_render_s16(song, block, n); });
    quavelin_close(song);
    mixed.resize(from_file.size());
    EXPECT_EQ(first_difference(mixed, from_file), -1) << "calls of " << call;
  }
}

// Before the synthesizer's first event a song renders a block ahead, as the
// program writes it: the first event sounds after the frames rendered ahead.
TEST_F(LiveEventsTest, TheFirstEventSoundsAfterTheFramesRenderedAheadUnlessInStep) {
  const std::string file = held_note_song(8000);
  for (const int in_step : {0, 1}) {
    quavelin_synth* synth = new_synth();
    ASSERT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_SONG_IN_STEP, in_step), 0);
    quavelin_synth* plain = new_synth();
    ASSERT_EQ(quavelin_set_option(plain, QUAVELIN_OPT_SONG_IN_STEP, in_step), 0);
    quavelin_song* song = quavelin_open_memory(synth, file.data(), file.size());
    quavelin_song* reference = quavelin_open_memory(plain, file.data(), file.size());
    ASSERT_TRUE(song && reference);
    std::vector<int16_t> a(200), b(200), with_note, without;
    for (int call = 0; call < 40; call++) {
      if (call == 1) {
        ASSERT_EQ(quavelin_note_on(synth, 0, 67, 100, 10), 0);
      }
      ASSERT_EQ(quavelin_render_s16(song, a.data(), 100), 100);
      ASSERT_EQ(quavelin_render_s16(reference, b.data(), 100), 100);
      with_note.insert(with_note.end(), a.begin(), a.end());
      without.insert(without.end(), b.begin(), b.end());
    }
    EXPECT_EQ(first_difference(without, with_note), in_step ? 110 : 2048) << "in step " << in_step;
    quavelin_close(song);
    quavelin_close(reference);
  }
}

// One thread sends notes as fast as the queue takes them (trying again
// after a refusal) while this one renders; every refusal is counted lost.
TEST_F(LiveEventsTest, LiveEventsThreadsSendWhileAnotherRenders) {
  quavelin_synth* synth = new_synth();
  ASSERT_EQ(quavelin_preload(synth), 0);
  ASSERT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_EVENT_QUEUE, 64), 0);
  constexpr int NOTES = 4000;
  std::atomic<bool> sent{false};
  long refused = 0;
  std::thread sender([&] {
    for (int i = 0; i < NOTES; i++) {
      const int channel = i % 16 == 9 ? 0 : i % 16;
      while (quavelin_note_on(synth, channel, 40 + i % 40, 1 + i % 127, i % 300) != 0) {
        refused++;
        std::this_thread::yield();
      }
      while (quavelin_note_off(synth, channel, 40 + i % 40, i % 300 + 40) != 0) {
        refused++;
        std::this_thread::yield();
      }
    }
    sent.store(true);
  });
  std::vector<int16_t> block(256 * 2);
  long peak = 0;
  long renders = 0;
  while (!sent.load() || renders < 4) {
    ASSERT_EQ(quavelin_render_live_s16(synth, block.data(), 256), 256);
    for (int16_t v : block) peak = std::max(peak, long(std::abs(v)));
    renders++;
  }
  sender.join();
  EXPECT_EQ(quavelin_events_lost(synth), (unsigned long long)refused);
  EXPECT_GT(peak, 0);
}

}  // namespace
