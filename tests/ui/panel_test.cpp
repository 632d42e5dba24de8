// The control panel's player side with a recording view and a scripted song
// player: the play sequence, the commands taken between blocks, the time
// display counters, the message log, the media path and the start handshake.
#include <sndfile.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "output/output.h"
#include "platform/media_player.h"
#include "platform/platform.h"
#include "platform/player_queue.h"
#include "support/hand_device.h"
#include "support/stream_capture.h"
#include "support/test_support.h"
#include "ui/panel_view_double.h"
#include "ui/panel.h"
#include "ui/ui_internal.h"

namespace {

// ---- The scripted song player, standing in for play_one_file ----
// Like the engine it takes commands between blocks; a song runs to its end
// (CMD_TUNE_END) once the queue is empty. Names containing "bad" fail (-1);
// after songs_allowed songs the next one is stopped as if by Stop.
std::vector<std::string> played;
int songs_allowed = 100;
bool empty_list_while_playing = false;

int scripted_song(EngineState&, const char* name) {
  played.push_back(name);
  if (std::strstr(name, "bad")) return -1;
  if (int(played.size()) > songs_allowed) return CMD_QUIT;
  if (empty_list_while_playing) view.entries.clear();
  current_interface->player.show_file_name(current_interface->player.context, name);
  for (;;) {
    QueueMessage m;
    if (!queue_peek(&m)) return CMD_TUNE_END;
    int value = 0;
    const int command = current_interface->player.poll_command(current_interface->player.context, &value);
    if (command == CMD_QUIT || command == CMD_NEXT || command == CMD_PREVIOUS_FILE ||
        command == CMD_LOAD_FILE)
      return command;
  }
}

void post_play(int index) {
  queue_post(PQ_PLAY, reinterpret_cast<intptr_t>(name_buffer(view.entries.at(size_t(index)))),
             index);
}

class PanelTest : public QuavelinTest {
 protected:
  void SetUp() override {
    QuavelinTest::SetUp();
    reset_panel_state();
    reset_player_queue();
    reset_hand_device();
    view = ViewLog{};
    view.entries = {"a.mid", "b.mid", "c.mid"};
    played.clear();
    songs_allowed = 100;
    empty_list_while_playing = false;
    panel_view = &recording_view;
    current_interface = &panel_interface;
    connect_interface_to(engine);
    show_engine_in_panel(&engine);  // as after start
    panel_interface.opened = 1;  // as after start: messages go to the log only
    engine_player = play_midi_entry;
    play_midi_entry = scripted_song;
    media_device = &hand_media_device;
    output.current_output->sample_rate = 44100;
    output.current_output->format = FMT_SIGNED | FMT_16BIT;
    if (!panel_event.load()) panel_event = event_create(1);
    event_post(panel_event);
  }
  void TearDown() override {
    media_close();
    media_device = &sound_media_device;
    drop_queued_messages();
    reset_player_queue();
    reset_panel_state();
    show_engine_in_panel(nullptr);
    QuavelinTest::TearDown();
  }

  int (*engine_player)(EngineState& engine, const char* name) = nullptr;  // the panel's own: plays on the engine
};

// ---- The play sequence ----

struct SequenceCase {
  const char* what;
  int start;
  bool auto_play;
  int songs_allowed;
  std::vector<int32_t> queued;  // request ids posted before the sequence starts
  std::vector<std::string> expected;
  int repeat = REPEAT_OFF;
};

TEST_F(PanelTest, PlaySequenceFollowsTheRequestsAndTheAutoPlaySwitch) {
  const SequenceCase cases[] = {
      {"Skip on the last entry wraps to the first", 2, false, 100, {PQ_SKIP, PQ_STOP},
       {"c.mid", "a.mid"}},
      {"Prev on the first entry goes to the last", 0, false, 100, {PQ_PREVIOUS, PQ_STOP},
       {"a.mid", "c.mid"}},
      {"Prev steps back", 2, false, 100, {PQ_PREVIOUS, PQ_PREVIOUS, PQ_STOP},
       {"c.mid", "b.mid", "a.mid"}},
      {"Auto Play off: a song that ends leaves the panel idle", 1, false, 100, {},
       {"b.mid"}},
      {"Auto Play on continues and wraps", 1, true, 3, {},
       {"b.mid", "c.mid", "a.mid", "b.mid"}},
      {"Stop ends the sequence even with Auto Play", 0, true, 100, {PQ_STOP}, {"a.mid"}},
      {"Requests that mean nothing to a song are dropped", 0, false, 100,
       {PQ_RESUME, MEDIA_NOTIFY, PQ_STOP}, {"a.mid"}},
      {"Repeat One plays the entry again", 1, false, 2, {}, {"b.mid", "b.mid", "b.mid"}, REPEAT_ONE},
      {"Repeat One with Auto Play still repeats", 1, true, 1, {}, {"b.mid", "b.mid"}, REPEAT_ONE},
      {"Skip with Repeat One goes on", 0, false, 100, {PQ_SKIP, PQ_STOP}, {"a.mid", "b.mid"},
       REPEAT_ONE},
      {"Repeat All goes round the list without Auto Play", 2, false, 2, {}, {"c.mid", "a.mid", "b.mid"},
       REPEAT_ALL},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.what);
    played.clear();
    view.calls.clear();
    view.auto_play = c.auto_play;
    view.repeat = c.repeat;
    songs_allowed = c.songs_allowed;
    for (int32_t id : c.queued) queue_post(id, 0, 0);
    play_from_list(name_buffer(view.entries[size_t(c.start)]), c.start);
    EXPECT_EQ(joined(played), joined(c.expected));
    QueueMessage m;
    EXPECT_EQ(queue_peek(&m), 0) << "left queued: " << m.id;
    ASSERT_FALSE(view.calls.empty());
    EXPECT_EQ(view.calls.front(), "enable 1");
    EXPECT_EQ(view.calls.back(), "enable 0");  // the seven transport buttons
    EXPECT_EQ(view.calls[view.calls.size() - 2], "timer off");
  }
}

TEST_F(PanelTest, NamesOnTheCommandLineOnlyFillTheList) {
  view.entries.clear();
  char first[] = "x.mid", second[] = "song.flac";
  char* names[] = {first, second};
  queue_post(PQ_QUIT, 0, 0);
  panel_interface.run_playlist(engine, 2, names);
  EXPECT_EQ(joined(view.entries), "x.mid, song.flac");
  EXPECT_TRUE(played.empty());
  EXPECT_EQ(joined(view.calls), "append 2");
}

TEST_F(PanelTest, WithoutNamesTheListKeptFromTheLastRunIsRestored) {
  queue_post(PQ_QUIT, 0, 0);
  panel_interface.run_playlist(engine, 0, nullptr);
  EXPECT_EQ(joined(view.calls), "restore kept");
}

// A long absolute path is played whole, the first entry and the ones read next.
TEST_F(PanelTest, NamesLongerThanAHundredBytesArePlayedWhole) {
  const std::string folder = "/" + std::string(290, 'd') + "/";
  view.entries = {folder + "a.mid", folder + "b.mid"};
  ASSERT_EQ(view.entries[0].size(), 297u);
  view.auto_play = true;
  songs_allowed = 2;
  play_from_list(name_buffer(view.entries[0]), 0);
  EXPECT_EQ(joined(played), joined({view.entries[0], view.entries[1], view.entries[0]}));
}

// The desktop names a MIDI song by its first text or track name; the copyright,
// blank texts and the later ones do not change it.
TEST_F(PanelTest, TheFirstTextOrTrackNameNamesTheSongToTheDesktop) {
  struct TitleCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> texts;
    const char* title;  // as the desktop shows it
  };
  const TitleCase cases[] = {
      {"a track name", {{"Copyright: ", "(c) 1899"}, {"Track name: ", "Maple Leaf Rag  "},
                        {"Text: ", "later"}}, "Maple Leaf Rag"},
      {"a text before the track name", {{"Text: ", "creator: x"}, {"Track name: ", "t"}},
       "creator: x"},
      {"blank texts are passed over", {{"Text: ", "   "}, {"Track name: ", "up"}}, "up"},
      {"none: the file name", {{"Lyric: ", "la"}}, "song.mid"},
  };
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(c.what);
    view.now_playing.clear();
    play_kind = PLAY_MIDI;
    panel_interface.player.show_file_name(panel_interface.player.context, "dir/song.mid");
    for (const auto& [label, text] : c.texts) message(nullptr, MSG_TEXT, LVL_VERBOSE, "%s%s", label, text);
    panel_interface.player.show_total_time(panel_interface.player.context, 3 * 44100);
    play_kind = PLAY_IDLE;
    EXPECT_EQ(now_playing_title(now_playing()), c.title);
    ASSERT_FALSE(view.now_playing.empty());
    EXPECT_EQ(view.now_playing.back().substr(0, 13), "dir/song.mid ");
    EXPECT_TRUE(view.now_playing.back().ends_with(") 3000000")) << view.now_playing.back();
  }
}

TEST_F(PanelTest, PlayDuringPlaybackSwitchesToTheSelectedEntry) {
  post_play(0);
  post_play(2);  // arrives while a.mid plays
  queue_post(PQ_QUIT, 0, 0);
  panel_interface.run_playlist(engine, 0, nullptr);
  EXPECT_EQ(joined(played), "a.mid, c.mid");
  QueueMessage m;
  EXPECT_EQ(queue_peek(&m), 0);
}

TEST_F(PanelTest, PlayAndQuitAreLeftQueuedForTheIdleLoop) {
  const int32_t kept[] = {PQ_PLAY, PQ_QUIT};
  const int expected[] = {CMD_LOAD_FILE, CMD_QUIT};
  for (int i = 0; i < 2; i++) {
    reset_player_queue();
    queue_post(kept[i], 0, 0);
    int value = -5;
    EXPECT_EQ(panel_interface.player.poll_command(panel_interface.player.context, &value), expected[i]);
    EXPECT_EQ(value, -5);
    QueueMessage m;
    ASSERT_EQ(queue_peek(&m), 1);
    EXPECT_EQ(m.id, kept[i]);
  }
}

TEST_F(PanelTest, RandomPicksRandModuloTheCount) {
  view.auto_play = true;
  view.random = true;
  songs_allowed = 6;
  std::srand(1234);
  std::vector<std::string> expected = {"b.mid"};
  for (int i = 0; i < 5; i++) expected.push_back(view.entries[size_t(std::rand() % 3)]);
  std::srand(1234);
  play_from_list(name_buffer("b.mid"), 1);
  played.pop_back();  // the seventh, stopped at once
  EXPECT_EQ(joined(played), joined(expected));
}

TEST_F(PanelTest, RandomIsOnlyFollowedWithAutoPlay) {
  view.random = true;
  play_from_list(name_buffer("b.mid"), 1);
  EXPECT_EQ(joined(played), "b.mid");
}

TEST_F(PanelTest, RandomWithAListEmptiedDuringPlaybackEndsTheSequence) {
  view.auto_play = true;
  view.random = true;
  empty_list_while_playing = true;
  play_from_list(name_buffer("b.mid"), 1);
  EXPECT_EQ(joined(played), "b.mid");
  EXPECT_EQ(view.calls.back(), "enable 0");
}

TEST_F(PanelTest, AnEntryThatFailsEndsTheSequenceEvenWithAutoPlay) {
  view.entries = {"a.mid", "bad.mid", "c.mid"};
  view.auto_play = true;
  play_from_list(name_buffer("a.mid"), 0);
  EXPECT_EQ(joined(played), "a.mid, bad.mid");
}

TEST_F(PanelTest, PlayWithNoEntrySelectedIsIgnored) {
  play_from_list(name_buffer(""), -1);
  play_from_list(name_buffer(""), 0);
  EXPECT_TRUE(played.empty());
  EXPECT_TRUE(view.calls.empty());
}

TEST_F(PanelTest, EachItemEndsWithTheDisplayReset) {
  total_units = 999;
  ticks_valid = 1;
  play_from_list(name_buffer("a.mid"), 0);
  // The reset after the song, in order, with the guard down while the arm moves.
  const std::vector<std::string> reset = {"reset shown", "file ",        "elapsed 0:00",
                                          "total 0:00",  "arm 0 guard 0", "redraw ticks 0"};
  auto at = std::search(view.calls.begin(), view.calls.end(), reset.begin(), reset.end());
  EXPECT_NE(at, view.calls.end()) << joined(view.calls);
  EXPECT_EQ(int(slider_guard), 1);
  EXPECT_EQ(int(ticks_valid), 0);
  EXPECT_EQ(heard_units(), 0u);
}

// ---- Commands between blocks ----

struct PollCase {
  const char* what;
  int32_t id;
  intptr_t first;
  uint32_t played_before;
  int result;
  int value;             // -1: left alone
  uint32_t played_after;
};

TEST_F(PanelTest, QueuedRequestsBecomePlayerCommands) {
  // A 4-minute song at 44100 Hz, 16-bit stereo: 176400 units a second.
  panel_interface.player.show_total_time(panel_interface.player.context, 240 * 44100);
  slider_max = 299;
  const uint32_t total = 240u * 176400;
  const PollCase cases[] = {
      {"Stop", PQ_STOP, 0, 5000, CMD_QUIT, -1, 5000},
      {"Restart", PQ_RESTART, 0, 5000, CMD_RESTART, -1, 0},
      {"Skip", PQ_SKIP, 0, 5000, CMD_NEXT, -1, 5000},
      {"Prev", PQ_PREVIOUS, 0, 5000, CMD_PREVIOUS_FILE, -1, 5000},
      {"F Fwd: one second of units", PQ_SEEK, 1, 1000000, CMD_FORWARD, 44100, 1176400},
      {"Back: one second of units", PQ_SEEK, 0, 1000000, CMD_BACK, 44100, 823600},
      {"Back near the start stops at 0", PQ_SEEK, 0, 100000, CMD_BACK, 44100, 0},
      {"F Fwd near the end stops at the end", PQ_SEEK, 1, total - 10, CMD_FORWARD, 44100, total},
      {"Jump to slider_max asks for total_samples", PQ_JUMP, 299, 0, CMD_JUMP, 240 * 44100, total},
      {"Jump to the start", PQ_JUMP, 0, 5000, CMD_JUMP, 0, 0},
      {"Desktop position 90 s asks for its sample", PQ_POSITION, 90000000, 5000, CMD_JUMP,
       90 * 44100, 90u * 176400},
      {"Desktop position between samples asks for the one before", PQ_POSITION, 1234567, 0,
       CMD_JUMP, 54444, 54444u * 4},
      {"Desktop position past the end asks for the end", PQ_POSITION, 300000000, 0, CMD_JUMP,
       240 * 44100, total},
      {"Pause is nothing to a song: its output holds it", PQ_PAUSE, 0, 5000, CMD_NONE, -1, 5000},
      {"Resume is nothing to a song", PQ_RESUME, 0, 5000, CMD_NONE, -1, 5000},
      {"A media notice is nothing to a song", MEDIA_NOTIFY, 22 << 16, 5000, CMD_NONE, -1, 5000},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset_player_queue();
    mark_heard_units(c.played_before);
    queue_post(c.id, c.first, 0);
    int value = -1;
    EXPECT_EQ(panel_interface.player.poll_command(panel_interface.player.context, &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(heard_units(), c.played_after);
    QueueMessage m;
    EXPECT_EQ(queue_peek(&m), 0);  // removed
  }
  int value = -1;
  EXPECT_EQ(panel_interface.player.poll_command(panel_interface.player.context, &value), CMD_NONE);  // nothing queued
}

// After a mark the place moves on by what the output has played since,
// across the output counter's wrap.
std::atomic<uint32_t> output_heard{0};

TEST_F(PanelTest, TheHeardPlaceMovesOnWithWhatTheOutputPlays) {
  OutputMode listened = *output.current_output;
  listened.position = [](OutputMode*) { return output_heard.load(); };
  ScopedOverride<OutputMode*> current(output.current_output, &listened);
  output_heard = 0xFFFFFF00u;
  mark_heard_units(1000);
  EXPECT_EQ(heard_units(), 1000u);
  output_heard += 0x200;
  EXPECT_EQ(heard_units(), 1000u + 0x200);
  mark_heard_units(50);
  EXPECT_EQ(heard_units(), 50u);
}

TEST_F(PanelTest, AJumpToTheMiddleOfAFourMinuteSongAsksForAboutTwoMinutes) {
  panel_interface.player.show_total_time(panel_interface.player.context, 240 * 44100);
  slider_max = 163;  // an odd pixel length, as a real slider may have
  queue_post(PQ_JUMP, 82, 0);
  int value = 0;
  ASSERT_EQ(panel_interface.player.poll_command(panel_interface.player.context, &value), CMD_JUMP);
  EXPECT_NEAR(value / 44100.0, 120.0, 1.0);
  EXPECT_NEAR(heard_units() / 176400.0, 120.0, 1.0);
}

// A paused output holds the player before its next block, so that a request
// made while paused waits its turn until Resume.
std::atomic<int> blocks_written{0};

TEST_F(PanelTest, APausedOutputHoldsThePlayerAndRequestsWaitForResume) {
  OutputMode counting = *output.current_output;
  counting.write_samples = [](OutputMode*, int32_t*, int32_t) { blocks_written++; };
  counting.pause = counting.resume = nullptr;
  counting.position = nullptr;
  ScopedOverride<OutputMode*> current(output.current_output, &counting);
  blocks_written = 0;
  pause_output(output);
  queue_post(PQ_STOP, 0, 0);
  auto player = std::async(std::launch::async, [this] {
    int32_t block[2 * 16] = {};
    write_to_output(output, block, 16);
    int value = 0;
    return panel_interface.player.poll_command(panel_interface.player.context, &value);
  });
  EXPECT_EQ(player.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(blocks_written.load(), 0);
  resume_output(output);
  ASSERT_EQ(player.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(player.get(), CMD_QUIT);  // Stop waited its turn
  EXPECT_EQ(blocks_written.load(), 1);
}

// ---- Lengths and the time display counters ----

struct LengthCase {
  int32_t format;
  int rate;
  int samples;
  const char* text;
  uint32_t units;
  uint32_t per_second;
};

TEST_F(PanelTest, TotalTimeCountsUnitsAsTheDeviceCountsBytes) {
  const LengthCase cases[] = {
      {FMT_SIGNED | FMT_16BIT, 44100, 160 * 44100, "total 2:40", 160u * 176400, 176400},
      {FMT_SIGNED | FMT_16BIT | FMT_MONO, 22050, 59 * 22050 + 22049, "total 0:59", (59u * 22050 + 22049) * 2, 44100},
      {FMT_MONO, 8000, 3725 * 8000, "total 62:05", 3725u * 8000, 8000},
      {0, 11025, 11025, "total 0:01", 11025u * 2, 22050},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.text);
    view.calls.clear();
    ticks_valid = 0;
    output.current_output->format = c.format;
    output.current_output->sample_rate = c.rate;
    panel_interface.player.show_total_time(panel_interface.player.context, c.samples);
    EXPECT_EQ(joined(view.calls), std::string(c.text) + ", redraw ticks 1");
    EXPECT_EQ(total_units.load(), c.units);
    EXPECT_EQ(units_per_second.load(), c.per_second);
    EXPECT_EQ(units_per_minute.load(), 60 * c.per_second);
    EXPECT_EQ(total_samples.load(), c.samples);
  }
}

TEST_F(PanelTest, ScaleUnitsUsesA64BitProductAndGivesZeroForNoLength) {
  EXPECT_EQ(scale_units(42336000, 163, 42336000), 163u);
  EXPECT_EQ(scale_units(4000000000u, 4000000000u, 4000000000u), 4000000000u);
  EXPECT_EQ(scale_units(150, 10584000, 299), 5309698u);  // 1587600000 / 299, truncated
  EXPECT_EQ(scale_units(5, 7, 0), 0u);  // a media file of length 0: the arm stays at 0
}

// ---- The message log ----

TEST_F(PanelTest, MessagesPassTheVerbosityFilterIntoTheLog) {
  message(nullptr, MSG_INFO, LVL_NOISY, "noisy %d", 2);
  message(nullptr, MSG_ERROR, LVL_DEBUG, "error %d", 3);
  message(nullptr, MSG_INFO, LVL_VERBOSE, "verbose");
  message(nullptr, MSG_WARNING, LVL_NOISY, "warning");
  message(nullptr, MSG_TEXT, LVL_NOISY, "lyric");
  message(nullptr, MSG_FATAL, LVL_TRACE, "fatal");
  EXPECT_EQ(joined(logged_texts()), "error 3, verbose, fatal");
  EXPECT_TRUE(view.imported.empty());  // no Messages window open
}

TEST_F(PanelTest, AnOpenMessagesWindowGetsEachTextWithCarriageReturnAndSpace) {
  messages_open = 1;
  message(nullptr, MSG_ERROR, LVL_NORMAL, "first");
  message(nullptr, MSG_INFO, LVL_NOISY, "dropped");
  message(nullptr, MSG_ERROR, LVL_NORMAL, "%s", std::string(150, 'x').c_str());
  ASSERT_EQ(view.imported.size(), 2u);
  EXPECT_EQ(view.imported[0], "first\r ");
  // Fitted to the 122-byte import buffer (119 characters, CR, space and the
  // zero) by dropping the middle, so the reason at the end stays.
  EXPECT_EQ(view.imported[1], std::string(39, 'x') + "..." + std::string(77, 'x') + "\r ");
  EXPECT_EQ(logged_texts()[1], std::string(150, 'x'));  // the log keeps the whole text
}

// A long name never cuts off the reason after it: the log, and standard error
// before the panel opens, get the whole text.
TEST_F(PanelTest, FormattedMessagesAreKeptWhole) {
  const std::string name(5000, 'y');
  message(nullptr, MSG_ERROR, LVL_NORMAL, "%s: %s", name.c_str(), "File name too long");
  EXPECT_EQ(logged_texts().at(0), name + ": File name too long");
  panel_interface.opened = 0;
  StreamCapture capture;
  message(nullptr, MSG_ERROR, LVL_NORMAL, "%s: %s", name.c_str(), "No such file or directory");
  capture.finish();
  panel_interface.opened = 1;
  EXPECT_EQ(capture.err, name + ": No such file or directory\n");
}

// The Messages window takes 119 characters at a time: a longer text loses its
// middle, so that its end (the reason) is shown.
TEST_F(PanelTest, ImportTextsKeepCarriageReturnAndSpaceAtEveryLength) {
  constexpr size_t room = MESSAGE_IMPORT_SIZE - 3;
  const size_t lengths[] = {0, 1, 118, 119, 120, 199, 5000};
  for (size_t length : lengths) {
    char buffer[MESSAGE_IMPORT_SIZE + 8];
    std::memset(buffer, '#', sizeof buffer);
    const std::string text = std::string(length, 'z') + (length > 0 ? "!" : "");
    const int count = message_import_text(text.c_str(), buffer);
    const std::string expected =
        text.size() <= room ? text
                            : text.substr(0, room / 3) + "..." + text.substr(text.size() - (room - room / 3 - 3));
    EXPECT_EQ(count, int(expected.size() + 2)) << length;
    EXPECT_EQ(std::string(buffer), expected + "\r ") << length;
    EXPECT_EQ(buffer[MESSAGE_IMPORT_SIZE], '#') << "wrote past the buffer at " << length;
  }
}

// ---- Media entries ----

class PanelMediaTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    directory_ = make_temp_dir();
    wav_ = directory_ + "/song.wav";
    // 48000 Hz stereo: 16 frames per 1/3000 s; 3 s = 9000 units.
    ASSERT_TRUE(write_ramp_file(wav_, 48000, 2, 3 * 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    slider_max = 150;
  }
  void TearDown() override {
    if (player_.valid()) {  // a test that failed half-way: end the player first
      queue_close();
      player_.wait();
    }
    PanelTest::TearDown();
  }
  // play_media_file on a thread of its own, as the player thread.
  void play_in_background() {
    player_ = std::async(std::launch::async, [this] { return play_media_file(wav_.c_str()); });
  }
  // The player's result, or -99 when it did not end within 5 s.
  int finish() {
    if (player_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      queue_close();
      player_.wait();
      return -99;
    }
    return player_.get();
  }
  // The first sample of a new run that began after `writes` buffers. A run
  // fills the device (nothing is heard meanwhile) before this returns, so the
  // next count of writes is taken after it.
  static int16_t first_sample_of_write(int writes) {
    if (!wait_for_writes(writes + MEDIA_BUFFER_COUNT)) return -32768;
    return hand_device_written().at(size_t(writes) * MEDIA_BUFFER_FRAMES * 2);
  }
  std::string directory_;
  std::string wav_;
  std::future<int> player_;
};

TEST_F(PanelMediaTest, TheEndOfPlayNoticeEndsTheItemWithTuneEnd) {
  play_in_background();
  ASSERT_TRUE(wait_for_writes(MEDIA_BUFFER_COUNT));
  EXPECT_EQ(play_kind.load(), PLAY_MEDIA);
  int heard = 0;
  while (heard < 71) {  // 144000 frames: 70 buffers and a part
    ASSERT_TRUE(wait_for_writes(heard + 1));
    hear_buffers(1);
    heard++;
  }
  EXPECT_EQ(finish(), CMD_TUNE_END);
  EXPECT_EQ(play_kind.load(), PLAY_IDLE);
  EXPECT_EQ(hand_device_calls().back(), "close");
  EXPECT_EQ(joined(std::vector<std::string>(view.calls.begin(), view.calls.begin() + 2)),
            "file " + wav_ + ", total 0:03");
  EXPECT_EQ(total_units.load(), 9000u);
  EXPECT_EQ(units_per_second.load(), 3000u);
  EXPECT_EQ(units_per_minute.load(), 180000u);
}

TEST_F(PanelMediaTest, PauseResumeSeekAndJumpDriveTheMediaPlayer) {
  play_in_background();
  ASSERT_TRUE(wait_for_writes(MEDIA_BUFFER_COUNT));
  hear_buffers(2);  // 4096 frames heard: 256 units
  ASSERT_TRUE(wait_for_writes(MEDIA_BUFFER_COUNT + 2));  // the device is full again

  queue_post(PQ_PAUSE, 0, 0);
  ASSERT_TRUE(wait_for_call("pause"));
  queue_post(PQ_RESUME, 0, 0);
  ASSERT_TRUE(wait_for_call("resume"));

  // F Fwd: one second on from what was heard.
  int writes = hand_device_writes();
  queue_post(PQ_SEEK, 1, 0);
  EXPECT_EQ(first_sample_of_write(writes), ramp_sample((256 + 3000) * 16, 0));

  // Jump to arm 75 of 150: the middle, 4500 units.
  writes = hand_device_writes();
  queue_post(PQ_JUMP, 75, 0);
  EXPECT_EQ(first_sample_of_write(writes), ramp_sample(4500 * 16, 0));

  // Back from there (nothing heard yet since the jump): 1500 units.
  writes = hand_device_writes();
  queue_post(PQ_SEEK, 0, 0);
  EXPECT_EQ(first_sample_of_write(writes), ramp_sample(1500 * 16, 0));

  queue_post(PQ_SKIP, 0, 0);
  EXPECT_EQ(finish(), CMD_NEXT);
  EXPECT_EQ(hand_device_calls().back(), "close");
}

// The desktop's SetPosition lands within a unit (1/3000 s) of the asked place.
TEST_F(PanelMediaTest, DesktopPositionsLandWithinAUnit) {
  play_in_background();
  ASSERT_TRUE(wait_for_writes(MEDIA_BUFFER_COUNT));
  for (const auto& [asked_us, unit] : {std::pair{1500000, 4500}, {1234567, 3703}, {0, 0}}) {
    SCOPED_TRACE(asked_us);
    const int writes = hand_device_writes();
    queue_post(PQ_POSITION, asked_us, 0);
    EXPECT_EQ(first_sample_of_write(writes), ramp_sample(unit * 16, 0));
  }
  queue_post(PQ_STOP, 0, 0);
  EXPECT_EQ(finish(), CMD_QUIT);
}

TEST_F(PanelMediaTest, RestartWhilePausedPlaysFromTheStartOnResume) {
  play_in_background();
  ASSERT_TRUE(wait_for_writes(MEDIA_BUFFER_COUNT));
  hear_buffers(3);
  queue_post(PQ_PAUSE, 0, 0);
  ASSERT_TRUE(wait_for_call("pause"));
  paused = 1;
  queue_post(PQ_RESTART, 0, 0);
  ASSERT_TRUE(wait_for_call("stop"));
  const int writes = hand_device_writes();
  paused = 0;
  queue_post(PQ_RESUME, 0, 0);
  EXPECT_EQ(first_sample_of_write(writes), ramp_sample(0, 0));
  queue_post(PQ_STOP, 0, 0);
  EXPECT_EQ(finish(), CMD_QUIT);
}

TEST_F(PanelMediaTest, ADeviceThatFailsMidwayEndsTheItemWithTheReasonLogged) {
  hand_device_fail_writes(true);
  play_in_background();
  EXPECT_EQ(finish(), -1);
  EXPECT_EQ(joined(logged_texts()), wav_ + ": the test device refused");
  EXPECT_EQ(play_kind.load(), PLAY_IDLE);
}

TEST_F(PanelMediaTest, PlayAndQuitEndTheItemAndStayQueued) {
  const int32_t ids[] = {PQ_PLAY, PQ_QUIT};
  const int results[] = {CMD_LOAD_FILE, CMD_QUIT};
  for (int i = 0; i < 2; i++) {
    reset_player_queue();
    play_in_background();
    ASSERT_TRUE(wait_for_writes(hand_device_writes() + 1));
    queue_post(ids[i], 0, 0);
    EXPECT_EQ(finish(), results[i]);
    QueueMessage m;
    ASSERT_EQ(queue_peek(&m), 1);
    EXPECT_EQ(m.id, ids[i]);
  }
}

TEST_F(PanelMediaTest, FilesThatCannotBePlayedEndTheSequenceWithTheReasonLogged) {
  write_file(directory_ + "/notes.txt", "plain text, not sound\n");
  view.entries = {directory_ + "/missing.ogg", directory_ + "/notes.txt"};
  view.auto_play = true;
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(view.entries[size_t(i)]);
    reset_panel_state();
    panel_view = &recording_view;
    view.calls.clear();
    play_from_list(name_buffer(view.entries[size_t(i)]), i);
    const std::vector<std::string> log = logged_texts();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind(view.entries[size_t(i)] + ": ", 0), 0u) << log[0];
    EXPECT_GT(log[0].size(), view.entries[size_t(i)].size() + 2);
    EXPECT_FALSE(has_call("file " + view.entries[size_t(i)]));  // the display was not touched
    EXPECT_EQ(view.calls.back(), "enable 0");
  }
  EXPECT_TRUE(hand_device_calls().empty());
}

// Each sound file type the desktop is told the panel plays, as the media
// player reads it (the desktop's SupportedMimeTypes lists these and MIDI).
struct SoundTypeCase {
  const char* mime;
  const char* extension;
  int format;
};

TEST_F(PanelMediaTest, EverySoundTypeOfferedToTheDesktopPlays) {
  const SoundTypeCase cases[] = {
      {"audio/wav", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"audio/aiff", "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
      {"audio/flac", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"audio/x-vorbis+ogg", "ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"audio/x-opus+ogg", "opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
      {"audio/mpeg", "mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
      {"audio/basic", "au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
  };
  for (const SoundTypeCase& c : cases) {
    SCOPED_TRACE(c.mime);
    reset_hand_device();
    wav_ = directory_ + "/song." + c.extension;
    ASSERT_TRUE(write_ramp_file(wav_, 48000, 2, 48000, c.format));
    ASSERT_EQ(is_midi_entry(wav_.c_str()), 0);
    play_in_background();
    EXPECT_TRUE(wait_for_call("open 48000 2"));
    EXPECT_TRUE(wait_for_writes(1)) << "nothing of it was played";
    queue_post(PQ_STOP, 0, 0);
    EXPECT_EQ(finish(), CMD_QUIT);
  }
}

// The entry that could not be played is named to the view with the error it
// logged; the view hears which entry plays, and that none does at the end.
TEST_F(PanelMediaTest, AnEntryThatFailsIsReportedWithTheErrorItLogged) {
  play_midi_entry = engine_player;
  view.entries = {directory_ + "/missing.mid"};
  play_from_list(name_buffer(view.entries[0]), 0);
  ASSERT_EQ(view.failed.size(), 1u);
  const std::string reason = view.failed[0].substr(3);
  EXPECT_EQ(view.failed[0].substr(0, 3), "0: ");
  EXPECT_NE(reason.find("missing.mid"), std::string::npos) << reason;
  const std::vector<std::string> log = logged_texts();
  EXPECT_NE(std::find(log.begin(), log.end(), reason), log.end()) << joined(log);
  EXPECT_EQ(view.playing, (std::vector<int>{0, -1}));
}

TEST_F(PanelMediaTest, MidiFilesThatCannotBeReadEndTheSequenceWithTheReasonLogged) {
  play_midi_entry = engine_player;
  write_file(directory_ + "/corrupt.mid", "MThd\0\0\0\6\0\1\0\1\0\x60MTrk\0\0\0\x40\x00\x90");
  view.entries = {directory_ + "/missing.mid", directory_ + "/corrupt.mid"};
  view.auto_play = true;
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(view.entries[size_t(i)]);
    reset_panel_state();
    panel_view = &recording_view;
    view.calls.clear();
    panel_interface.verbosity = LVL_NORMAL;
    play_from_list(name_buffer(view.entries[size_t(i)]), i);
    const std::vector<std::string> log = logged_texts();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find(i == 0 ? "missing.mid" : "corrupt.mid"), std::string::npos)
        << joined(log);
    EXPECT_EQ(view.calls.back(), "enable 0");
    EXPECT_EQ(play_kind.load(), PLAY_IDLE);
  }
}

TEST_F(PanelMediaTest, MediaAndMidiEntriesAreToldApartByTheNameAlone) {
  const std::pair<const char*, int> names[] = {
      {"song.mid", 1}, {"SONG.MID", 1}, {"song.mid.gz", 1}, {"a.midi", 1},
      {"song.Mid", 0}, {"song.flac", 0}, {"mid", 0},
  };
  for (const auto& [name, midi] : names) EXPECT_EQ(is_midi_entry(name), midi) << name;
}

// ---- Start and stop ----

std::atomic<int> window_runs{0};

void window_that_makes_the_panel() {
  window_runs++;
  panel_view = &recording_view;
  event_post(panel_event);
}

void window_that_fails() {
  window_runs++;
  event_post(panel_event);
}

TEST_F(PanelTest, StartWaitsForTheWindowThreadAndFailsWhenItMadeNoPanel) {
  panel_interface.opened = 0;
  window_runs = 0;
  panel_window_body = window_that_makes_the_panel;
  EXPECT_EQ(panel_interface.start(engine, 0, 0), 0);
  EXPECT_EQ(window_runs.load(), 1);
  EXPECT_EQ(panel_interface.opened, 1);
  panel_interface.stop();
  EXPECT_EQ(panel_interface.opened, 0);

  panel_window_body = window_that_fails;
  EXPECT_NE(panel_interface.start(engine, 0, 0), 0);
  EXPECT_EQ(window_runs.load(), 2);
  EXPECT_EQ(panel_interface.opened, 0);
}

// Started from the desktop there is no terminal: the panel shows why the
// output did not open, with the line the program prints, before it closes.
TEST_F(PanelTest, AnOutputThatFailsToOpenIsShownInAMessageBoxFirst) {
  panel_interface.opened = 0;
  panel_window_body = window_that_makes_the_panel;
  ASSERT_EQ(panel_interface.start(engine, 0, 0), 0);
  message(nullptr, MSG_ERROR, LVL_NORMAL, "Sound device error: %s", "default: No such file or directory");
  event_reset(panel_event);
  panel_interface.stop();
  EXPECT_EQ(joined(view.calls), std::string("failure Sound device error: default: No such file "
                                            "or directory\nCouldn't open ") +
                                    output.current_output->description + ", close panel");
}

TEST_F(PanelTest, StopClosesAPanelTheUserHasNotClosedAndWaitsForItsQuit) {
  panel_interface.opened = 0;
  panel_window_body = window_that_makes_the_panel;
  ASSERT_EQ(panel_interface.start(engine, 0, 0), 0);
  event_reset(panel_event);  // as the window thread does before its exit wait
  panel_interface.stop();    // the sound device failed to open: no play list ran
  EXPECT_EQ(joined(view.calls), std::string("failure Couldn't open ") +
                                    output.current_output->description + ", close panel");
  QueueMessage m;
  EXPECT_EQ(queue_peek(&m), 0);  // its PQ_QUIT was taken
  EXPECT_EQ(event_wait(panel_event, 0), 0);  // and the exit wait is over

  // After the user closed the panel, stop only posts the event.
  view.calls.clear();
  ASSERT_EQ(panel_interface.start(engine, 0, 0), 0);
  queue_post(PQ_QUIT, 0, 0);
  panel_interface.run_playlist(engine, 0, nullptr);
  EXPECT_EQ(joined(view.calls), "restore kept");
  view.calls.clear();
  event_reset(panel_event);
  panel_interface.stop();
  EXPECT_TRUE(view.calls.empty()) << joined(view.calls);
  EXPECT_EQ(event_wait(panel_event, 0), 0);
}

}  // namespace
