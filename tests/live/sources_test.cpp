// The event sources: sequencer events turned into the bytes they stand for
// (built by hand, as the sequencer would hand them over: these machines have
// no kernel sequencer), and the raw byte source reading a FIFO and a file.
#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/live_internal.h"
#include "support/test_support.h"

// After the project's headers: the library defines a MIDI_CHANNELS macro of its own.
#include <alsa/asoundlib.h>

namespace {

PlayEvent ev(int channel, int type, int a, int b = 0) {
  return PlayEvent{0, uint8_t(channel), uint8_t(type), uint8_t(a), uint8_t(b)};
}

struct SeqCase {
  const char* name;
  snd_seq_event_t event;
  std::vector<PlayEvent> events;
};

void PrintTo(const SeqCase& c, std::ostream* out) { *out << c.name; }

snd_seq_event_t note(snd_seq_event_type_t type, int channel, int key, int velocity, int off_velocity = 0) {
  snd_seq_event_t e{};
  e.type = type;
  e.data.note.channel = uint8_t(channel);
  e.data.note.note = uint8_t(key);
  e.data.note.velocity = uint8_t(velocity);
  e.data.note.off_velocity = uint8_t(off_velocity);
  return e;
}

snd_seq_event_t control(snd_seq_event_type_t type, int channel, unsigned param, int value) {
  snd_seq_event_t e{};
  e.type = type;
  e.data.control.channel = uint8_t(channel);
  e.data.control.param = param;
  e.data.control.value = value;
  return e;
}

const uint8_t gm_on[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};

snd_seq_event_t sysex(const uint8_t* bytes, unsigned length) {
  snd_seq_event_t e{};
  e.type = SND_SEQ_EVENT_SYSEX;
  e.data.ext.len = length;
  e.data.ext.ptr = const_cast<uint8_t*>(bytes);
  return e;
}

const SeqCase seq_cases[] = {
    {"NoteOn", note(SND_SEQ_EVENT_NOTEON, 3, 60, 100), {ev(3, PE_NOTE_ON, 60, 100)}},
    {"NoteOff", note(SND_SEQ_EVENT_NOTEOFF, 3, 60, 0, 40), {ev(3, PE_NOTE_OFF, 60, 40)}},
    {"KeyPressure", note(SND_SEQ_EVENT_KEYPRESS, 1, 60, 70), {ev(1, PE_KEY_PRESSURE, 60, 70)}},
    {"Controller", control(SND_SEQ_EVENT_CONTROLLER, 2, 7, 99), {ev(2, PE_VOLUME, 99)}},
    {"Program", control(SND_SEQ_EVENT_PGMCHANGE, 15, 0, 42), {ev(15, PE_PROGRAM, 42)}},
    {"ChannelPressureUnused", control(SND_SEQ_EVENT_CHANPRESS, 0, 0, 42), {}},
    {"PitchBendCentre", control(SND_SEQ_EVENT_PITCHBEND, 0, 0, 0), {ev(0, PE_PITCH_BEND, 0, 64)}},
    {"PitchBendLowest", control(SND_SEQ_EVENT_PITCHBEND, 0, 0, -8192), {ev(0, PE_PITCH_BEND, 0, 0)}},
    {"PitchBendHighest", control(SND_SEQ_EVENT_PITCHBEND, 0, 0, 8191), {ev(0, PE_PITCH_BEND, 127, 127)}},
    {"PitchBendBeyondRangeClamped", control(SND_SEQ_EVENT_PITCHBEND, 0, 0, 20000), {ev(0, PE_PITCH_BEND, 127, 127)}},
    {"Control14Volume", control(SND_SEQ_EVENT_CONTROL14, 4, 7, 100 << 7 | 5), {ev(4, PE_VOLUME, 100)}},
    {"BendRangeAsRegisteredParameter", control(SND_SEQ_EVENT_REGPARAM, 5, 0, 12 << 7), {ev(5, PE_BEND_RANGE, 12)}},
    {"NonRegisteredParameterIgnored", control(SND_SEQ_EVENT_NONREGPARAM, 5, 0, 12 << 7), {}},
    {"SysExReset", sysex(gm_on, sizeof gm_on), {ev(0, PE_SYSTEM_RESET, 0)}},
    {"SysExWithoutData", sysex(nullptr, 40), {}},
    {"ClockMakesNothing", control(SND_SEQ_EVENT_CLOCK, 0, 0, 0), {}},
    {"PortNoticeMakesNothing", control(SND_SEQ_EVENT_PORT_SUBSCRIBED, 0, 0, 0), {}},
};

class SeqEventTest : public ::testing::TestWithParam<SeqCase> {};

TEST_P(SeqEventTest, GivesTheEvents) {
  MidiByteDecoder decoder;
  reset_byte_decoder(&decoder, false);
  uint8_t bytes[12];
  const uint8_t* extra = nullptr;
  size_t extra_length = 0;
  const int count = seq_event_bytes(&GetParam().event, bytes, &extra, &extra_length);
  std::vector<uint8_t> all(bytes, bytes + count);
  if (extra) all.insert(all.end(), extra, extra + extra_length);
  std::vector<PlayEvent> events;
  PlayEvent event{};
  for (uint8_t byte : all)
    if (decode_midi_byte(&decoder, byte, &event)) events.push_back(event);
  EXPECT_EQ(events, GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(Sequencer, SeqEventTest, ::testing::ValuesIn(seq_cases),
                         [](const ::testing::TestParamInfo<SeqCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

std::vector<PlayEvent> drain(LiveSource& source) {
  std::vector<PlayEvent> events;
  TimedEvent timed;
  while (source.ring.pop(&timed)) events.push_back(timed.event);
  return events;
}

bool wait_until(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return condition();
}

class PathSourceTest : public QuavelinTest {
 protected:
  void SetUp() override {
    QuavelinTest::SetUp();
    dir = make_temp_dir();
    make_path_source(&source);
  }
  void TearDown() override {
    source.close(&source);
    std::filesystem::remove_all(dir);
    QuavelinTest::TearDown();
  }
  std::string dir;
  LiveSource source;
};

TEST_F(PathSourceTest, FileIsReadToItsEndWhichEndsTheSource) {
  write_file(dir + "/in.mid", std::string("\x90\x3c\x64\x3e\x50\xFE\x80\x3c\x00", 9));
  const std::string path = dir + "/in.mid";
  ASSERT_EQ(source.open(&source, path.c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return source.ended.load() == 1; }));
  EXPECT_EQ(drain(source), (std::vector<PlayEvent>{ev(0, PE_NOTE_ON, 60, 100), ev(0, PE_NOTE_ON, 62, 80),
                                                   ev(0, PE_NOTE_OFF, 60, 0)}));
}

TEST_F(PathSourceTest, FifoWaitsForItsWriterAndStaysOpenWhenItCloses) {
  const std::string path = dir + "/in.fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ASSERT_EQ(source.open(&source, path.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(source.ended.load(), 0);
  {
    FILE* writer = std::fopen(path.c_str(), "wb");
    ASSERT_NE(writer, nullptr);
    std::fwrite("\x91\x40\x70", 1, 3, writer);
    std::fflush(writer);
    ASSERT_TRUE(wait_until([&] { return !source.ring.empty(); }));
    EXPECT_EQ(source.ended.load(), 0) << "the writer is still there";
    std::fclose(writer);
  }
  EXPECT_EQ(drain(source), (std::vector<PlayEvent>{ev(1, PE_NOTE_ON, 64, 112)}));
  {
    FILE* next = std::fopen(path.c_str(), "wb");  // another writer: the source still reads
    ASSERT_NE(next, nullptr);
    std::fwrite("\x81\x40\x00", 1, 3, next);
    std::fclose(next);
  }
  ASSERT_TRUE(wait_until([&] { return !source.ring.empty(); }));
  EXPECT_EQ(source.ended.load(), 0) << "a FIFO stays open while writers come and go";
  EXPECT_EQ(drain(source), (std::vector<PlayEvent>{ev(1, PE_NOTE_OFF, 64, 0)}));
}

TEST_F(PathSourceTest, FifoWithoutWriterClosesPromptly) {
  const std::string path = dir + "/in.fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ASSERT_EQ(source.open(&source, path.c_str()), 0);
  const auto start = std::chrono::steady_clock::now();
  source.close(&source);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(PathSourceTest, MissingPathIsReported) {
  const std::string path = dir + "/none";
  EXPECT_EQ(source.open(&source, path.c_str()), -1);
  EXPECT_TRUE(has_message(path + ": No such file or directory", MSG_ERROR)) << recorded_text();
}

}  // namespace
