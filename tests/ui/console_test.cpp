// The console interface: verbosity filter, message streams, the playing and
// time displays, and the play-list index rule.
#include <vector>

#include "engine/engine.h"
#include "support/stream_capture.h"
#include "support/test_support.h"

namespace {

// Points the global current_interface at the console, so that message() and the player callbacks
// can be checked by the text they print. The tests share one console_interface object: they set
// its verbosity and trace_playing, call start, capture the streams around the calls under test,
// then call stop. Expectations come after finish(), so a failure report is not swallowed by the
// capture.
class ConsoleTest : public QuavelinTest {
 protected:
  void SetUp() override {
    QuavelinTest::SetUp();
    // Set after the base SetUp, so nothing done there can replace the choice.
    current_interface = &console_interface;
  }
  void TearDown() override {
    // A test that ends before its own stop() would otherwise leave the console open for the next
    // one. It is closed while the base fixture is still set up.
    if (console_interface.opened) console_interface.stop();
    QuavelinTest::TearDown();
  }
};

// ---- The verbosity filter ----
struct FilterCase {
  int verbosity;
  int type;
  int level;
  // True when the text must reach standard output; false when nothing may be printed at all.
  bool shown;
};

// clang-format off
const FilterCase filter_cases[] = {
    {1,  MSG_INFO,    LVL_NORMAL,  true},
    {1,  MSG_INFO,    LVL_VERBOSE, true},
    {1,  MSG_INFO,    LVL_NOISY,   false},
    {1,  MSG_WARNING, LVL_NOISY,   false},
    {1,  MSG_TEXT,    LVL_NOISY,   false},
    {1,  MSG_TEXT,    LVL_VERBOSE, true},
    {1,  MSG_ERROR,   LVL_DEBUG,   true},   // errors are never filtered
    {1,  MSG_FATAL,   LVL_TRACE,   true},
    {-1, MSG_INFO,    LVL_NORMAL,  false},  // qq
    {-1, MSG_WARNING, LVL_NORMAL,  false},
    {-1, MSG_ERROR,   LVL_NORMAL,  true},
    {3,  MSG_INFO,    LVL_DEBUG,   true},   // vv
    {3,  MSG_INFO,    LVL_TRACE,   false},
};
// clang-format on

TEST_F(ConsoleTest, VerbosityFilter) {
  // The table brackets the threshold from both sides: verbosity 1 passes LVL_VERBOSE and drops
  // LVL_NOISY, and verbosity 3 passes LVL_DEBUG and drops LVL_TRACE. MSG_ERROR and MSG_FATAL get
  // through whatever their level.
  for (const FilterCase& c : filter_cases) {
    console_interface.verbosity = c.verbosity;
    console_interface.start(engine, 0, 0);
    StreamCapture capture;
    // The format has no line end, yet "note 42\n" is expected: message() adds it.
    message(nullptr, c.type, c.level, "note %d", 42);
    capture.finish();
    console_interface.stop();
    EXPECT_EQ(capture.out, c.shown ? "note 42\n" : "")
        << "verbosity " << c.verbosity << " type " << c.type << " level " << c.level;
    EXPECT_EQ(capture.err, "");
  }
}

// ---- Where messages go ----
TEST_F(ConsoleTest, MessagesGoToStandardErrorBeforeStartAndAfterStop) {
  // No console is open yet, so the text must appear on standard error instead of being lost.
  StreamCapture before;
  message(nullptr, MSG_ERROR, LVL_NORMAL, "early %s", "error");
  before.finish();
  EXPECT_EQ(before.out, "");
  EXPECT_EQ(before.err, "early error\n");

  console_interface.start(engine, 0, 0);
  EXPECT_EQ(console_interface.opened, 1);
  console_interface.stop();
  EXPECT_EQ(console_interface.opened, 0);
  StreamCapture after;
  // An information message this time, which shows that the closed console sends more than errors
  // to standard error.
  message(nullptr, MSG_INFO, LVL_NORMAL, "late");
  after.finish();
  EXPECT_EQ(after.out, "");
  EXPECT_EQ(after.err, "late\n");
}

// With the audio on standard output (-o -) every message and display line goes
// to standard error; otherwise to standard output.
TEST_F(ConsoleTest, StreamFollowsTheAudio) {
  for (int using_stdout : {0, 1}) {
    console_interface.trace_playing = 1;
    // A rate of 100 keeps the sums easy: 6100 samples are 61 s, shown as 1 min 01 s, and 500
    // samples are 5 s, shown as 0:05.
    output.current_output->sample_rate = 100;
    console_interface.start(engine, 0, using_stdout);
    StreamCapture capture;
    message(nullptr, MSG_INFO, LVL_NORMAL, "info");
    message(nullptr, MSG_ERROR, LVL_NORMAL, "error");
    console_interface.player.show_file_name(console_interface.player.context, "song.mid");
    console_interface.player.show_total_time(console_interface.player.context, 6100);
    console_interface.player.show_current_time(console_interface.player.context, 500);
    capture.finish();
    console_interface.stop();
    // One string for all five calls also checks their order. The current time starts with a
    // carriage return and has no line end, so each update overwrites the last on a terminal.
    std::string expected = "info\nerror\nPlaying song.mid\nTotal playing time:   1 min 01 s\n\r  0:05";
    EXPECT_EQ(using_stdout ? capture.err : capture.out, expected) << "using_stdout " << using_stdout;
    EXPECT_EQ(using_stdout ? capture.out : capture.err, "") << "using_stdout " << using_stdout;
  }
}

// ---- Displays ----
TEST_F(ConsoleTest, PlayingLineFollowsVerbosityAndTrace) {
  struct Case {
    int verbosity, trace;
    bool shown;
  };
  // The line shows from verbosity 0 up, or at any tested verbosity when trace is on: -1 hides it
  // without trace, while -2 with trace still shows it.
  const Case cases[] = {{1, 0, true}, {0, 0, true}, {-1, 0, false}, {-1, 1, true}, {-2, 1, true}};
  for (const Case& c : cases) {
    console_interface.verbosity = c.verbosity;
    console_interface.trace_playing = c.trace;
    console_interface.start(engine, 0, 0);
    StreamCapture capture;
    console_interface.player.show_file_name(console_interface.player.context, "a b.mid");
    // An error passes at every verbosity, so this proves that the stream was being captured even
    // where the playing line is absent.
    message(nullptr, MSG_ERROR, LVL_NORMAL, "still shown");
    capture.finish();
    console_interface.stop();
    EXPECT_EQ(capture.out, std::string(c.shown ? "Playing a b.mid\n" : "") + "still shown\n")
        << "verbosity " << c.verbosity << " trace " << c.trace;
  }
}

TEST_F(ConsoleTest, TimeDisplays) {
  struct Case {
    int32_t sample_rate;
    int samples;
    const char* total;
    const char* current;
  };
  // 3725 s is 62 * 60 + 5, hence 62:05. Adding 22049 samples, one short of a full second at 22050,
  // must not change it, as part seconds are dropped. Minutes are padded to three places and widen
  // for 1000.
  const Case cases[] = {
      {22050, 3725 * 22050, "Total playing time:  62 min 05 s\n", "\r 62:05"},
      {22050, 3725 * 22050 + 22049, "Total playing time:  62 min 05 s\n", "\r 62:05"},
      {44100, 59 * 44100, "Total playing time:   0 min 59 s\n", "\r  0:59"},
      {8000, 0, "Total playing time:   0 min 00 s\n", "\r  0:00"},
      {8000, 1000 * 60 * 8000 + 8000, "Total playing time: 1000 min 01 s\n", "\r1000:01"},
  };
  for (const Case& c : cases) {
    output.current_output->sample_rate = c.sample_rate;
    console_interface.start(engine, 0, 0);
    // Switched while the console is open, here and again below: the time displays follow the
    // flag's present value, not the one at start.
    console_interface.trace_playing = 1;
    StreamCapture shown;
    console_interface.player.show_total_time(console_interface.player.context, c.samples);
    console_interface.player.show_current_time(console_interface.player.context, c.samples);
    shown.finish();
    console_interface.trace_playing = 0;
    StreamCapture hidden;
    console_interface.player.show_total_time(console_interface.player.context, c.samples);
    console_interface.player.show_current_time(console_interface.player.context, c.samples);
    hidden.finish();
    console_interface.stop();
    EXPECT_EQ(shown.out, std::string(c.total) + c.current) << c.samples;
    EXPECT_EQ(hidden.out, "") << c.samples;
  }
}

TEST_F(ConsoleTest, QuietOperations) {
  int value = 77;
  // Polled before start: it must report no command and leave the caller's value as it was.
  EXPECT_EQ(console_interface.player.poll_command(console_interface.player.context, &value), CMD_NONE);
  EXPECT_EQ(value, 77);
  console_interface.start(engine, 0, 0);
  StreamCapture capture;
  console_interface.player.refresh(console_interface.player.context);
  console_interface.player.reset_display(console_interface.player.context);
  console_interface.player.show_note(console_interface.player.context, 3);
  console_interface.player.show_master_volume(console_interface.player.context, 70);
  console_interface.player.show_program(console_interface.player.context, 1, 2);
  console_interface.player.show_volume(console_interface.player.context, 1, 2);
  console_interface.player.show_expression(console_interface.player.context, 1, 2);
  console_interface.player.show_panning(console_interface.player.context, 1, 2);
  console_interface.player.show_sustain(console_interface.player.context, 1, 2);
  console_interface.player.show_pitch_bend(console_interface.player.context, 1, 2);
  console_interface.run_playlist(engine, 0, nullptr);  // an empty list plays and prints nothing
  capture.finish();
  console_interface.stop();
  EXPECT_EQ(capture.out, "");
  EXPECT_EQ(capture.err, "");
}

// ---- The play-list rule ----
TEST(PlaylistIndex, Rules) {
  struct Case {
    // next is the index to play after this result, or -1 when the list is over.
    int index, count, result, next;
  };
  // clang-format off
  const Case cases[] = {
      {0, 3, CMD_NEXT,          1},
      {1, 3, CMD_TUNE_END,      2},
      {2, 3, CMD_TUNE_END,     -1},  // the last file ends the list
      {2, 3, CMD_NEXT,         -1},
      {1, 3, -1,                2},  // an unreadable file is skipped
      {2, 3, -1,               -1},
      {1, 3, CMD_PREVIOUS_FILE, 0},
      {2, 3, CMD_PREVIOUS_FILE, 1},
      {0, 3, CMD_PREVIOUS_FILE, 0},  // the first file plays again
      {0, 1, CMD_PREVIOUS_FILE, 0},
      {0, 3, CMD_QUIT,         -1},
      {1, 3, CMD_QUIT,         -1},
      {0, 1, CMD_NEXT,         -1},
      {0, 3, CMD_RESTART,       1},  // every other code steps on
      {0, 3, CMD_NONE,          1},
  };
  // clang-format on
  for (const Case& c : cases)
    EXPECT_EQ(next_playlist_index(c.index, c.count, c.result), c.next)
        << "index " << c.index << " of " << c.count << " result " << c.result;
}

// The files played for a script of results, walking the rule as the console does.
std::vector<int> files_played(int count, std::vector<int> results) {
  // An empty list starts at -1 and plays nothing. Otherwise the walk stops when the rule gives -1
  // or the script runs out, so results left after the end are ignored. Erasing is harmless to the
  // caller, since results is a copy.
  std::vector<int> played;
  for (int index = count > 0 ? 0 : -1; index >= 0 && !results.empty();) {
    played.push_back(index);
    int result = results.front();
    results.erase(results.begin());
    index = next_playlist_index(index, count, result);
  }
  return played;
}

TEST(PlaylistIndex, Sequences) {
  // Traced: 0 ends, 1 steps back, 0 and 1 end again, then 2 ends the list.
  EXPECT_EQ(files_played(3, {CMD_TUNE_END, CMD_PREVIOUS_FILE, CMD_TUNE_END, CMD_TUNE_END, CMD_TUNE_END}),
            (std::vector<int>{0, 1, 0, 1, 2}));
  // Going back from the first file repeats it, and the unreadable file 1 still counts as visited
  // before 2.
  EXPECT_EQ(files_played(3, {CMD_PREVIOUS_FILE, CMD_NEXT, -1, CMD_TUNE_END}),
            (std::vector<int>{0, 0, 1, 2}));
  // Quitting at file 1 leaves the last CMD_NEXT unused.
  EXPECT_EQ(files_played(3, {CMD_NEXT, CMD_QUIT, CMD_NEXT}), (std::vector<int>{0, 1}));
}

}  // namespace
