// The control panel's window side: what each control posts to the player, the
// pause gate, the time display and slider, the ticks, the Messages window,
// minimizing, and the view requests. The test thread stands in for the player.
#include <chrono>
#include <cstring>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTest>

#include "panel_harness.h"
#include "ui/ui_internal.h"
#include "ui/ui.h"
#include "support/test_support.h"
#include "output/output.h"
#include "platform/platform.h"
#include "ui/panel_sync.h"

namespace {

constexpr uint32_t BYTES_PER_SECOND = 44100 * 4;  // 16-bit stereo at 44100 Hz

class PanelWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_shared_panel();
    reset_shared_panel();
  }
  void TearDown() override { reset_shared_panel(); }

  static Ui::PanelWindow& ui() { return panel_window->ui; }
  static void click(QAbstractButton* button) {
    on_window([button] { QTest::mouseClick(button, Qt::LeftButton); });
  }
  static void set_song_length(uint32_t seconds) {
    units_per_second.store(BYTES_PER_SECOND);
    units_per_minute.store(60 * BYTES_PER_SECOND);
    total_units.store(seconds * BYTES_PER_SECOND);
    ticks_valid.store(1);
  }
  static QString text_of(QWidget* widget) {
    QString text;
    on_window([&] {
      if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
      if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
    });
    return text;
  }
};

// ---- The transport buttons and the list ----

struct ButtonCase {
  const char* name;
  QPushButton* Ui::PanelWindow::*button;
  int32_t id;
  intptr_t first;
};

TEST_F(PanelWindowTest, EachTransportButtonPostsItsMessage) {
  const ButtonCase cases[] = {
      {"Stop", &Ui::PanelWindow::stopButton, PQ_STOP, 0},
      {"Restart", &Ui::PanelWindow::restartButton, PQ_RESTART, 0},
      {"Skip", &Ui::PanelWindow::skipButton, PQ_SKIP, 0},
      {"Prev", &Ui::PanelWindow::prevButton, PQ_PREVIOUS, 0},
      {"F Fwd", &Ui::PanelWindow::forwardButton, PQ_SEEK, 1},
      {"Back", &Ui::PanelWindow::backButton, PQ_SEEK, 0},
  };
  panel_view->enable_transport(1);
  for (const ButtonCase& c : cases) {
    SCOPED_TRACE(c.name);
    on_window([&] { (ui().*c.button)->click(); });
    std::vector<QueueMessage> queued = take_queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].id, c.id);
    EXPECT_EQ(queued[0].first, c.first);
  }
}

TEST_F(PanelWindowTest, TransportButtonsAreEnabledOnlyForASequence) {
  auto states = [] {
    std::vector<bool> enabled;
    on_window([&] {
      for (QWidget* w : {ui().pauseButton, ui().stopButton, ui().restartButton, ui().skipButton,
                         ui().backButton, ui().prevButton, ui().forwardButton}) {
        enabled.push_back(w->isEnabled());
      }
    });
    return enabled;
  };
  EXPECT_EQ(states(), std::vector<bool>(7, false));
  panel_view->enable_transport(1);
  EXPECT_EQ(states(), std::vector<bool>(7, true));
  panel_view->enable_transport(0);
  EXPECT_EQ(states(), std::vector<bool>(7, false));
}

TEST_F(PanelWindowTest, PlayPostsTheSelectedEntryInABufferThePlayerOwns) {
  char a[] = "first.mid", b[] = "second.flac";
  char* names[] = {a, b};
  panel_view->append_entries(2, names);
  click(ui().playButton);  // nothing selected: nothing to play
  EXPECT_TRUE(take_queued().empty());

  on_window([] { ui().playList->setCurrentRow(1); });
  click(ui().playButton);
  QueueMessage message{};
  ASSERT_EQ(queue_peek(&message), 1);
  queue_remove();
  EXPECT_EQ(message.id, PQ_PLAY);
  EXPECT_EQ(message.second, 1);
  auto* buffer = reinterpret_cast<char*>(message.first);
  EXPECT_STREQ(buffer, "second.flac");
  std::free(buffer);
}

TEST_F(PanelWindowTest, EnterInTheListPlaysAsPlayDoes) {
  char a[] = "first.mid";
  char* names[] = {a};
  panel_view->append_entries(1, names);
  on_window([] {
    ui().playList->setCurrentRow(0);
    QTest::keyClick(ui().playList, Qt::Key_Return);
  });
  std::vector<QueueMessage> queued = take_queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, PQ_PLAY);
  EXPECT_EQ(queued[0].second, 0);
}

TEST_F(PanelWindowTest, AutoPlayEnablesRandomAndUncheckingKeepsRandomsCheck) {
  struct Step {
    QCheckBox* Ui::PanelWindow::*box;
    bool random_enabled;
    bool random_checked;
  };
  const Step steps[] = {
      {&Ui::PanelWindow::autoPlayBox, true, false},   // Auto Play on
      {&Ui::PanelWindow::randomBox, true, true},      // Random on
      {&Ui::PanelWindow::autoPlayBox, false, true},   // Auto Play off: Random disabled, still checked
      {&Ui::PanelWindow::randomBox, false, true},     // a disabled Random ignores clicks
      {&Ui::PanelWindow::autoPlayBox, true, true},
  };
  EXPECT_FALSE(ui().randomBox->isEnabled());
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    click(ui().*steps[i].box);
    bool enabled = false, checked = false;
    on_window([&] {
      enabled = ui().randomBox->isEnabled();
      checked = ui().randomBox->isChecked();
    });
    EXPECT_EQ(enabled, steps[i].random_enabled);
    EXPECT_EQ(checked, steps[i].random_checked);
    EXPECT_EQ(panel_view->random_checked(), steps[i].random_checked ? 1 : 0);
  }
}

// ---- Pause and resume ----

TEST_F(PanelWindowTest, PauseOfAMidiSongHoldsTheOutputAndResumeReleasesIt) {
  play_kind.store(PLAY_MIDI);
  panel_view->enable_transport(1);
  click(ui().pauseButton);
  EXPECT_TRUE(take_queued().empty()) << "the output holds the player, not a request";
  EXPECT_EQ(output_paused(shared_panel_output()), 1);
  EXPECT_EQ(paused.load(), 1);
  EXPECT_EQ(text_of(ui().pauseButton), "Res&ume");

  click(ui().pauseButton);
  EXPECT_TRUE(take_queued().empty());
  EXPECT_EQ(output_paused(shared_panel_output()), 0);
  EXPECT_EQ(paused.load(), 0);
  EXPECT_EQ(text_of(ui().pauseButton), "Pa&use");
}

TEST_F(PanelWindowTest, PauseOfAMediaFilePostsPauseThenResume) {
  play_kind.store(PLAY_MEDIA);
  panel_view->enable_transport(1);
  click(ui().pauseButton);
  EXPECT_EQ(output_paused(shared_panel_output()), 0) << "a media file is paused by its player alone";
  click(ui().pauseButton);
  std::vector<QueueMessage> queued = take_queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].id, PQ_PAUSE);
  EXPECT_EQ(queued[1].id, PQ_RESUME);
}

TEST_F(PanelWindowTest, LosingTheDevicePausesWithoutChangingTheLabel) {
  play_kind.store(PLAY_MIDI);
  on_window([] { panel_window->device_use_changed(false); });
  EXPECT_EQ(paused.load(), 1);
  EXPECT_EQ(output_paused(shared_panel_output()), 1);
  EXPECT_TRUE(take_queued().empty());
  EXPECT_EQ(text_of(ui().pauseButton), "Pa&use");
  on_window([] { panel_window->device_use_changed(true); });
  EXPECT_EQ(paused.load(), 0);
  EXPECT_EQ(output_paused(shared_panel_output()), 0);
}

TEST_F(PanelWindowTest, ASequenceEndingWhilePausedLeavesNothingPaused) {
  play_kind.store(PLAY_MIDI);
  panel_view->enable_transport(1);
  click(ui().pauseButton);
  play_kind.store(PLAY_IDLE);
  panel_view->enable_transport(0);
  EXPECT_EQ(paused.load(), 0);
  EXPECT_EQ(output_paused(shared_panel_output()), 0);
  EXPECT_EQ(text_of(ui().pauseButton), "Pa&use");
}

// ---- Time display and slider ----

TEST_F(PanelWindowTest, TimerShowsElapsedTimeAndMovesTheArmWithoutJumping) {
  set_song_length(240);
  play_kind.store(PLAY_MIDI);
  panel_view->start_position_timer();
  mark_heard_units(61 * BYTES_PER_SECOND + 5);
  settle(250);
  EXPECT_EQ(text_of(ui().elapsedTime), "1:01");
  int arm = 0;
  on_window([&] { arm = ui().positionSlider->value(); });
  EXPECT_NEAR(arm, slider_max.load() * 61 / 240, 1);
  mark_heard_units(120 * BYTES_PER_SECOND);
  settle(250);
  EXPECT_EQ(text_of(ui().elapsedTime), "2:00");
  panel_view->stop_position_timer();
  EXPECT_TRUE(take_queued().empty()) << "arm moves made by the timer must not jump";
}

TEST_F(PanelWindowTest, TimerTouchesTheTextOnlyWhenTheShownValueChanges) {
  set_song_length(240);
  play_kind.store(PLAY_MIDI);
  mark_heard_units(10 * BYTES_PER_SECOND);
  on_window([] { panel_window->update_time_display(); });
  EXPECT_EQ(text_of(ui().elapsedTime), "0:10");
  panel_view->set_elapsed_text("marker");
  mark_heard_units(10 * BYTES_PER_SECOND + 100);  // same second shown
  on_window([] { panel_window->update_time_display(); });
  EXPECT_EQ(text_of(ui().elapsedTime), "marker");
  mark_heard_units(70 * BYTES_PER_SECOND);  // one minute on: same seconds, new text
  on_window([] { panel_window->update_time_display(); });
  EXPECT_EQ(text_of(ui().elapsedTime), "1:10");
}

TEST_F(PanelWindowTest, ArmStaysAtZeroWhileTheLengthIsUnknown) {
  units_per_second.store(3000);
  units_per_minute.store(180000);
  total_units.store(0);
  mark_heard_units(9000);
  on_window([] { panel_window->update_time_display(); });
  int arm = -1;
  on_window([&] { arm = ui().positionSlider->value(); });
  EXPECT_EQ(arm, 0);
  EXPECT_EQ(text_of(ui().elapsedTime), "0:03");
}

// Presses the arm, drags it to the pixel fraction of the groove, releases.
void drag_arm_to(double fraction) {
  on_window([fraction] {
    TickSlider* slider = panel_window->ui.positionSlider;
    QPoint origin = slider->tick_origin();
    int y = slider->height() / 2;
    QPoint from(origin.x() + slider->value(), y);
    QPoint to(origin.x() + qRound(slider->arm_span() * fraction), y);
    auto send = [slider](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
      QMouseEvent event(type, at, slider->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
      QApplication::sendEvent(slider, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    send(QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
  });
}

TEST_F(PanelWindowTest, DraggingTheArmToTheMiddleJumpsOnceToHalfTheRange) {
  set_song_length(240);
  play_kind.store(PLAY_MIDI);
  drag_arm_to(0.5);
  std::vector<QueueMessage> queued = take_queued();
  ASSERT_EQ(queued.size(), 1u) << "one jump when the arm is let go, none while it moves";
  EXPECT_EQ(queued[0].id, PQ_JUMP);
  EXPECT_NEAR(queued[0].first, slider_max.load() / 2, 2);
  // The player's own conversion: about 2:00 of a 4-minute song.
  uint32_t units = scale_units(static_cast<uint32_t>(queued[0].first), total_units.load(), slider_max.load());
  EXPECT_NEAR(units / double(BYTES_PER_SECOND), 120.0, 240.0 / slider_max.load() * 2);
}

TEST_F(PanelWindowTest, DraggingTheArmToTheEndJumpsToSliderMax) {
  set_song_length(240);
  drag_arm_to(1.2);
  std::vector<QueueMessage> queued = take_queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].first, slider_max.load());
}

// ---- Ticks ----

bool dark(const QImage& image, int x, int y) {
  return qGray(image.pixel(x, y)) < 64;
}

TEST_F(PanelWindowTest, ASongOf2m40sHasLongTicksOnMinutesAndShortOnHalfMinutes) {
  set_song_length(160);
  panel_view->redraw_slider();
  QImage image;
  QPoint origin;
  int span = 0;
  on_window([&] {
    TickSlider* slider = ui().positionSlider;
    slider_guard.store(0);
    slider->setValue(slider->maximum());  // the arm out of the way of the early ticks
    image = slider->grab().toImage();
    origin = slider->tick_origin();
    span = slider->maximum();
  });
  ASSERT_EQ(span, slider_max.load());
  struct Tick {
    int seconds;
    bool long_tick;
  };
  const Tick ticks[] = {{0, true}, {30, false}, {60, true}, {90, false}, {120, true}, {150, false}};
  for (const Tick& tick : ticks) {
    SCOPED_TRACE(tick.seconds);
    int x = origin.x() + span * tick.seconds / 160;
    EXPECT_TRUE(dark(image, x, origin.y()));
    EXPECT_TRUE(dark(image, x, origin.y() + 3));
    EXPECT_EQ(dark(image, x, origin.y() + 5), tick.long_tick);
  }
  // Nothing between the ticks, and no tick past the song's end.
  for (int seconds : {15, 45, 75, 105, 135}) {
    EXPECT_FALSE(dark(image, origin.x() + span * seconds / 160, origin.y() + 3)) << seconds;
  }
}

TEST_F(PanelWindowTest, NoTicksUntilALengthIsKnown) {
  ticks_valid.store(0);
  QImage image;
  QPoint origin;
  on_window([&] {
    ui().positionSlider->setValue(ui().positionSlider->maximum());
    image = ui().positionSlider->grab().toImage();
    origin = ui().positionSlider->tick_origin();
  });
  EXPECT_FALSE(dark(image, origin.x(), origin.y() + 5));
}

// ---- Messages window ----

TEST_F(PanelWindowTest, MessagesWindowShowsTheWholeLogThenAppendsNewLines) {
  ScopedOverride<InterfaceMode*> interface(current_interface, &panel_interface);
  panel_interface.opened = 1;
  message(nullptr, MSG_ERROR, LVL_NORMAL, "first message");
  message(nullptr, MSG_INFO, LVL_NORMAL, "second %s", "message");
  on_window([] { ui().messagesAction->trigger(); });
  EXPECT_EQ(messages_open.load(), 1);
  message(nullptr, MSG_WARNING, LVL_NORMAL, "third message");
  std::string long_text(150, 'x');
  message(nullptr, MSG_ERROR, LVL_NORMAL, "%s", long_text.c_str());
  settle();
  QString text;
  on_window([&] { text = panel_window->newest_messages()->text_field()->toPlainText(); });
  constexpr int room = MESSAGE_IMPORT_SIZE - 3;  // a longer text loses its middle
  EXPECT_EQ(text, QString("first message\nsecond message\nthird message\n") +
                      QString(room / 3, 'x') + "..." + QString(room - room / 3 - 3, 'x'));
  on_window([] { panel_window->newest_messages()->close(); });
  EXPECT_EQ(messages_open.load(), 0);
  panel_interface.opened = 0;
}

// ---- Minimizing ----

TEST_F(PanelWindowTest, MinimizingHidesBackAndRestoringShowsIt) {
  auto back_visible = [] {
    bool visible = false;
    on_window([&] { visible = !ui().backButton->isHidden(); });
    return visible;
  };
  EXPECT_FALSE(back_visible());
  on_window([] { panel_window->showMinimized(); });
  EXPECT_FALSE(back_visible());
  on_window([] { panel_window->showNormal(); });
  EXPECT_TRUE(back_visible());
  on_window([] { panel_window->showMinimized(); });
  EXPECT_FALSE(back_visible());
  on_window([] { panel_window->showNormal(); });
  EXPECT_TRUE(back_visible());
  on_window([] { ui().backButton->hide(); });
}

// ---- The view requests ----

TEST_F(PanelWindowTest, ViewRequestsReadAndWriteThePanel) {
  char a[] = "one.mid", b[] = "two.flac";
  char* names[] = {a, b};
  panel_view->append_entries(2, names);
  EXPECT_EQ(panel_view->entry_count(), 2);
  char* name = panel_view->entry_name(1);
  EXPECT_STREQ(name, "two.flac");
  std::free(name);
  EXPECT_EQ(panel_view->entry_name(2), nullptr) << "past the end";
  EXPECT_EQ(panel_view->entry_name(-1), nullptr);
  panel_view->set_file_name("two.flac");
  panel_view->set_total_text("2:40");
  EXPECT_EQ(text_of(ui().fileName), "two.flac");
  EXPECT_EQ(text_of(ui().totalTime), "2:40");
  slider_guard.store(0);
  panel_view->set_slider_arm(7);
  slider_guard.store(1);
  EXPECT_TRUE(take_queued().empty());
}

TEST_F(PanelWindowTest, TenThousandEntriesStayResponsive) {
  std::vector<std::string> storage;
  for (int i = 0; i < 10000; ++i) storage.push_back("/music/song" + std::to_string(i) + ".mid");
  std::vector<char*> names;
  for (std::string& name : storage) names.push_back(name.data());
  auto start = std::chrono::steady_clock::now();
  panel_view->append_entries(int(names.size()), names.data());
  EXPECT_EQ(panel_view->entry_count(), 10000);
  on_window([] {
    ui().playList->setCurrentRow(9999);
    ui().playList->scrollToBottom();
    panel_window->grab();
  });
  click(ui().playButton);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<QueueMessage> queued = take_queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].second, 9999);
  EXPECT_LT(seconds, 1.0);
}

}  // namespace
