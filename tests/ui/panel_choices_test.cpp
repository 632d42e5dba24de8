// The control panel driven as its user drives it, for what moves between
// entries: a stop signal and the requests that lift a pause, the current
// entry for Play and Return, the entries' text and marks, a broken entry,
// the Repeat and Volume controls and the names kept for the next run. The
// test thread stands in for the player; where an entry really plays, it runs
// the player's sequence against the panel.
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include "panel_harness.h"
#include "base/settings.h"
#include "base/stop_signals.h"
#include "engine/engine.h"
#include "output/output.h"
#include "support/test_support.h"
#include "ui/panel.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

namespace {

using namespace std::chrono_literals;

class PanelChoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_shared_panel();
    reset_shared_panel();
    current_interface = &panel_interface;
    panel_interface.opened = 1;  // messages go to the log
  }
  void TearDown() override {
    resume_output(shared_panel_output());
    play_kind.store(PLAY_IDLE);
    set_now_playing(nullptr);
    reset_shared_panel();
  }

  static Ui::PanelWindow& ui() { return panel_window->ui; }
  // A MIDI song plays and the user presses Pause: the player is held before
  // its next block. The future is ready once the player goes on.
  static std::future<void> paused_song() {
    append_to_list({"/songs/a.mid", "/songs/b.mid", "/songs/c.mid"});
    play_kind.store(PLAY_MIDI);
    panel_view->enable_transport(1);
    on_window([] { QTest::mouseClick(ui().pauseButton, Qt::LeftButton); });
    EXPECT_EQ(paused.load(), 1);
    return std::async(std::launch::async, [] {
      static int32_t block[2 * 64] = {};
      write_to_output(shared_panel_output(), block, 64);
    });
  }
  // True when the held player went on within two seconds; it is let go
  // either way, so that no test hangs on it.
  static bool player_went_on(std::future<void>& player) {
    const bool went_on = player.wait_for(2s) == std::future_status::ready;
    resume_output(shared_panel_output());
    player.wait();
    return went_on;
  }
  static QString button_text(QAbstractButton* button) {
    QString text;
    on_window([&] { text = button->text(); });
    return text;
  }
};

// ---- A stop signal and the requests that lift a pause ----

TEST_F(PanelChoicesTest, AStopSignalWhilePausedLetsThePlayerGoOnToItsEnd) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    std::future<void> player = paused_song();
    ASSERT_EQ(player.wait_for(300ms), std::future_status::timeout) << "the pause holds the player";
    catch_stop_signals();
    std::raise(number);
    EXPECT_TRUE(player_went_on(player)) << "the player would never see the stop";
    EXPECT_NE(stop_signal(), 0);
    reset_stop_signal();
    release_stop_signals();
    reset_shared_panel();
  }
}

// The box that tells why the output failed holds the player until its OK.
TEST_F(PanelChoicesTest, AStopSignalClosesTheBoxThePlayerWaitsOn) {
  std::future<void> player = std::async(std::launch::async, [] {
    panel_view->show_failure("Couldn't open the sound device");
  });
  bool shown = false;
  for (int waited = 0; !shown && waited < 10000; waited += 20) {
    on_window([&] { shown = QApplication::activeModalWidget() != nullptr; });
    if (!shown) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(shown);
  catch_stop_signals();
  std::raise(SIGTERM);
  const bool went_on = player.wait_for(2s) == std::future_status::ready;
  reset_stop_signal();
  release_stop_signals();
  if (!went_on) {
    on_window([] { QApplication::activeModalWidget()->close(); });
    player.wait();
  }
  EXPECT_TRUE(went_on) << "the box still holds the player";
}

struct LeaveCase {
  const char* what;
  void (*act)();
  int32_t id;
  intptr_t second;  // the entry asked for, for PQ_PLAY
};

TEST_F(PanelChoicesTest, ChoosingAnotherEntryOrNextWhilePausedPlaysIt) {
  const LeaveCase cases[] = {
      {"Skip", [] { ui().skipButton->click(); }, PQ_SKIP, 0},
      {"Prev", [] { ui().prevButton->click(); }, PQ_PREVIOUS, 0},
      {"a double click on an entry",
       [] {
         QListWidget* list = ui().playList;
         const QPoint place = list->visualItemRect(list->item(2)).center();
         // The first press of a double click, then the second one.
         QTest::mousePress(list->viewport(), Qt::LeftButton, Qt::NoModifier, place);
         QTest::mouseRelease(list->viewport(), Qt::LeftButton, Qt::NoModifier, place);
         QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, place);
       },
       PQ_PLAY, 2},
      {"Return on an entry",
       [] {
         ui().playList->setCurrentRow(1);
         QTest::keyClick(ui().playList, Qt::Key_Return);
       },
       PQ_PLAY, 1},
  };
  for (const LeaveCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::future<void> player = paused_song();
    on_window(c.act);
    EXPECT_TRUE(player_went_on(player));
    std::vector<QueueMessage> queued = take_queued();
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.back().id, c.id);
    if (c.id == PQ_PLAY) {
      EXPECT_EQ(queued.back().second, c.second);
    }
    EXPECT_EQ(paused.load(), 0);
    EXPECT_EQ(button_text(ui().pauseButton), "Pa&use");
    reset_shared_panel();
  }
}

// A media file is paused by its player: the resume goes first, then the request.
TEST_F(PanelChoicesTest, SkipOverAPausedMediaFileResumesItFirst) {
  append_to_list({"/songs/a.flac", "/songs/b.flac"});
  play_kind.store(PLAY_MEDIA);
  panel_view->enable_transport(1);
  on_window([] {
    QTest::mouseClick(ui().pauseButton, Qt::LeftButton);
    QTest::mouseClick(ui().skipButton, Qt::LeftButton);
  });
  std::vector<QueueMessage> queued = take_queued();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].id, PQ_PAUSE);
  EXPECT_EQ(queued[1].id, PQ_RESUME);
  EXPECT_EQ(queued[2].id, PQ_SKIP);
  EXPECT_EQ(paused.load(), 0);
}

// ---- The current entry ----

TEST_F(PanelChoicesTest, ReturnPlaysTheCurrentEntryWhetherOrNotItIsSelected) {
  append_to_list({"/songs/a.mid", "/songs/b.mid", "/songs/c.mid"});
  on_window([] {
    QListWidget* list = ui().playList;
    list->setFocus();
    list->setCurrentRow(2);
    // A click below the last entry clears the selection.
    const QPoint empty(list->viewport()->width() / 2, list->viewport()->height() - 3);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, empty);
    QTest::keyClick(list, Qt::Key_Home);
    QTest::keyClick(list, Qt::Key_Return);
  });
  std::vector<QueueMessage> queued = take_queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, PQ_PLAY);
  EXPECT_EQ(queued[0].second, 0);

  on_window([] {
    ui().playList->setCurrentRow(1);
    ui().playList->clearSelection();
    QTest::mouseClick(ui().playButton, Qt::LeftButton);
  });
  queued = take_queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].second, 1) << "Play takes the current entry, selected or not";
}

// ---- What the list shows ----

TEST_F(PanelChoicesTest, EntriesShowTheFileNameTheLengthOnceKnownAndWhichPlays) {
  append_to_list({"/music/rags/maple_leaf.mid", "/music/tone.flac"});
  QString text, tip;
  bool bold = true;
  on_window([&] {
    text = ui().playList->item(0)->text();
    tip = ui().playList->item(0)->toolTip();
    bold = ui().playList->item(0)->font().bold();
  });
  EXPECT_EQ(text, "maple_leaf.mid");
  EXPECT_EQ(tip, "/music/rags/maple_leaf.mid");
  EXPECT_FALSE(bold);

  // As the player does when the entry starts and its length is known.
  panel_view->playing_entry(0);
  current_interface->player.show_file_name(current_interface->player.context, "/music/rags/maple_leaf.mid");
  set_now_playing_length(144'900'000);
  panel_view->now_playing_changed();
  settle();
  on_window([&] {
    text = ui().playList->item(0)->text();
    bold = ui().playList->item(0)->font().bold();
  });
  EXPECT_EQ(text, "maple_leaf.mid  2:24");
  EXPECT_TRUE(bold);
  panel_view->playing_entry(1);
  on_window([&] {
    bold = ui().playList->item(0)->font().bold();
    text = ui().playList->item(0)->text();
  });
  EXPECT_FALSE(bold);
  EXPECT_EQ(text, "maple_leaf.mid  2:24") << "the length stays known";
}

// A missing MIDI file, a corrupt one and a missing sound file, each played
// through the player's own sequence with the engine the panel shows.
TEST_F(PanelChoicesTest, ABrokenEntryIsMarkedWithItsReasonAndTheMessagesWindowShowsIt) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/corrupt.mid", "MThd this is no song");
  const std::string names[] = {dir + "/gone.mid", dir + "/corrupt.mid", dir + "/gone.flac"};
  append_to_list({names[0], names[1], names[2]});
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(names[row]);
    on_window([] { panel_window->close_messages(); });
    play_from_list(strdup(names[row].c_str()), row);
    settle();
    bool struck = false, iconed = false, messages_shown = false;
    QString tip, shown;
    on_window([&] {
      QListWidgetItem* item = ui().playList->item(row);
      struck = item->font().strikeOut();
      iconed = !item->icon().isNull();
      tip = item->toolTip();
      messages_shown = panel_window->newest_messages() != nullptr;
      if (messages_shown) shown = panel_window->newest_messages()->text_field()->toPlainText();
    });
    EXPECT_TRUE(struck);
    EXPECT_TRUE(iconed);
    EXPECT_TRUE(tip.startsWith(QString::fromStdString(names[row]) + "\n" + QString::fromStdString(names[row])))
        << tip.toStdString();
    ASSERT_TRUE(messages_shown);
    const QString reason = tip.section('\n', 1);
    EXPECT_TRUE(shown.contains(reason)) << shown.toStdString();
  }
  EXPECT_EQ(panel_window->playing_row(), -1);
}

// ---- Repeat and Volume ----

TEST_F(PanelChoicesTest, TheVolumeSliderAsksTheEngineForItsAmplification) {
  EXPECT_EQ(wanted_amplification.load(), Settings{}.amplification);
  QString shown;
  on_window([&] {
    ui().volumeSlider->setFocus();
    for (int i = 0; i < 4; ++i) QTest::keyClick(ui().volumeSlider, Qt::Key_Right);
    shown = ui().volumeText->text();
  });
  EXPECT_EQ(wanted_amplification.load(), 91);  // position 444 + 4 x 10: 800 x 0.484^3
  EXPECT_EQ(shown, "130%");
  double factor = 0;
  on_window([&] { factor = panel_window->volume(); });
  EXPECT_NEAR(factor, 91.0 / 70.0, 1e-9);

  // Between two blocks the player hands the change to the engine once.
  int value = 0;
  EXPECT_EQ(current_interface->player.poll_command(current_interface->player.context, &value), CMD_VOLUME);
  EXPECT_EQ(value, 21);
  EXPECT_EQ(current_interface->player.poll_command(current_interface->player.context, &value), CMD_NONE);

  on_window([] { panel_window->set_volume(50.0); });
  EXPECT_EQ(wanted_amplification.load(), MAX_AMPLIFICATION) << "clamped to what the engine takes";
  on_window([] { panel_window->set_volume(-1.0); });
  EXPECT_EQ(wanted_amplification.load(), 0);
}

// The slider's scale is a cube, as loudness is heard: the default sits near
// the middle, the ends are silence and the engine's largest amplification,
// and every amplification a step can reach comes back to its position.
TEST(VolumeScale, TheDefaultSitsNearTheMiddleAndPositionsComeBack) {
  const int middle = volume_position_of(Settings{}.amplification);
  EXPECT_GT(middle, 400);
  EXPECT_LT(middle, 600);
  EXPECT_EQ(volume_amplification_at(middle), Settings{}.amplification);
  EXPECT_EQ(volume_amplification_at(0), 0);
  EXPECT_EQ(volume_amplification_at(volume_position_of(MAX_AMPLIFICATION)), MAX_AMPLIFICATION);
  int last = 0;
  for (int position = 0; position <= volume_position_of(MAX_AMPLIFICATION); position++) {
    const int amplification = volume_amplification_at(position);
    EXPECT_GE(amplification, last) << "position " << position;
    last = amplification;
  }
  for (int amplification : {1, 35, 70, 105, 140, 400, 799})
    EXPECT_NEAR(volume_amplification_at(volume_position_of(amplification)), amplification, 1)
        << amplification;
}

// The player reads the Repeat control when an entry ends.
TEST_F(PanelChoicesTest, RepeatOneAndAllAreReadByThePlayer) {
  const std::pair<const char*, int> cases[] = {{"Off", REPEAT_OFF}, {"One", REPEAT_ONE}, {"All", REPEAT_ALL}};
  for (const auto& [text, mode] : cases) {
    SCOPED_TRACE(text);
    on_window([&] {
      QComboBox* box = ui().repeatBox;
      box->setCurrentIndex(box->findText(text));
    });
    EXPECT_EQ(panel_view->repeat_mode(), mode);
  }
}

// ---- Kept between runs ----

TEST_F(PanelChoicesTest, NamesRelativeToTheStartingFolderAreKeptAbsolute) {
  append_to_list({"songs/a.mid", "./b.mid", "/abs/c.mid"});
  on_window([] { panel_window->keep_state(); });
  QSettings settings("quavelin", "quavelin");
  QStringList kept;
  for (const QVariant& name : settings.value("PlayList").toList()) kept << QString(name.toByteArray());
  const QString folder = QString(starting_folder());
  ASSERT_FALSE(folder.isEmpty());
  EXPECT_EQ(kept, QStringList({folder + "/songs/a.mid", folder + "/b.mid", "/abs/c.mid"}));
  char* name = panel_view->entry_name(0);
  EXPECT_STREQ(name, "songs/a.mid") << "the entry itself keeps the name it was given";
  std::free(name);
}

}  // namespace
