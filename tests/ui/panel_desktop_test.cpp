// The control panel as a desktop player, window side: the keys and the menus
// that show them, files dropped on it, names kept byte for byte, the list and
// choices kept between runs, the title, and the message box of a failed output.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QSettings>
#include <QTest>
#include <QUrl>

#include "panel_harness.h"
#include "panel_view_double.h"
#include "support/test_support.h"
#include "output/output.h"
#include "ui/panel_mpris.h"
#include "ui/panel_sync.h"
#include "ui/ui.h"

namespace {

class PanelDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_shared_panel();
    reset_shared_panel();
    current_interface = &panel_interface;
    panel_interface.opened = 1;  // messages go to the log
  }
  void TearDown() override {
    play_kind.store(PLAY_IDLE);
    reset_shared_panel();
  }

  static Ui::PanelWindow& ui() { return panel_window->ui; }
  static void append(std::vector<std::string> names) { append_to_list(std::move(names)); }
  static std::vector<std::string> entries() {
    std::vector<std::string> names;
    on_window([&] {
      for (int row = 0; row < ui().playList->count(); ++row)
        names.push_back(panel_window->entry_name(row).toStdString());
    });
    return names;
  }
  // A key pressed with the focus on the list, the panel being the active window.
  static void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    on_window([=] {
      panel_window->activateWindow();
      QApplication::setActiveWindow(panel_window);
      ui().playList->setFocus();
      QTest::keyClick(ui().playList, Qt::Key(key), modifiers);
    });
  }
  // Drags data over the widget and drops it: whether the drag was accepted.
  static bool drop_on(QWidget* target, const QList<QUrl>& urls) {
    bool accepted = false;
    on_window([&] {
      QMimeData data;
      data.setUrls(urls);
      QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(target, &enter);
      accepted = enter.isAccepted();
      if (!accepted) return;
      QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(target, &drop);
    });
    return accepted;
  }
};

// ---- Keys ----

struct KeyCase {
  const char* name;
  int key;
  int32_t id;
  intptr_t first;
};

TEST_F(PanelDesktopTest, KeysPostWhatTheirButtonsPost) {
  append({"a.mid", "b.flac"});
  on_window([] { ui().playList->setCurrentRow(1); });
  panel_view->enable_transport(1);
  play_kind.store(PLAY_MEDIA);  // Pause and Resume reach the player as requests
  const KeyCase cases[] = {
      {"Space pauses", Qt::Key_Space, PQ_PAUSE, 0},
      {"Space again resumes", Qt::Key_Space, PQ_RESUME, 0},
      {"Left is Back", Qt::Key_Left, PQ_SEEK, 0},
      {"Right is F Fwd", Qt::Key_Right, PQ_SEEK, 1},
      {"Enter plays the selected entry", Qt::Key_Return, PQ_PLAY, 0},
      {"so does the keypad's", Qt::Key_Enter, PQ_PLAY, 0},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    press(c.key);
    std::vector<QueueMessage> queued = take_queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].id, c.id);
    if (c.id == PQ_PLAY) {
      EXPECT_EQ(queued[0].second, 1);
    } else {
      EXPECT_EQ(queued[0].first, c.first);
    }
  }
}

TEST_F(PanelDesktopTest, TransportKeysDoNothingWithoutASequence) {
  append({"a.mid"});
  play_kind.store(PLAY_MEDIA);
  for (int key : {Qt::Key_Space, Qt::Key_Left, Qt::Key_Right}) press(key);
  EXPECT_TRUE(take_queued().empty());
  EXPECT_EQ(paused.load(), 0);
}

TEST_F(PanelDesktopTest, DeleteRemovesTheSelectedEntry) {
  append({"a.mid", "b.mid", "c.mid"});
  on_window([] { ui().playList->setCurrentRow(1); });
  press(Qt::Key_Delete);
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.mid", "c.mid"}));
  EXPECT_TRUE(take_queued().empty());
}

struct ShortcutCase {
  const char* name;
  QAction* Ui::PanelWindow::*action;
  const char* keys;
};

TEST_F(PanelDesktopTest, MenusShowEveryShortcut) {
  const ShortcutCase cases[] = {
      {"Add Many", &Ui::PanelWindow::addManyAction, "Ctrl+O"},
      {"Remove", &Ui::PanelWindow::removeAction, "Del"},
      {"Exit", &Ui::PanelWindow::exitAction, "Ctrl+Q"},
      {"Play", &Ui::PanelWindow::playAction, "Return"},
      {"Pause / Resume", &Ui::PanelWindow::pauseAction, "Space"},
      {"Back", &Ui::PanelWindow::backAction, "Left"},
      {"F Fwd", &Ui::PanelWindow::forwardAction, "Right"},
  };
  for (const ShortcutCase& c : cases) {
    SCOPED_TRACE(c.name);
    on_window([&] {
      QAction* action = ui().*c.action;
      EXPECT_EQ(action->shortcut().toString(), c.keys);
      bool in_menu = false;
      for (QObject* holder : action->associatedObjects())
        in_menu = in_menu || qobject_cast<QMenu*>(holder) != nullptr;
      EXPECT_TRUE(in_menu);
    });
  }
}

// ---- Names ----

// A name that is not valid text keeps its bytes from the command line to Play.
TEST_F(PanelDesktopTest, NamesThatAreNotValidTextKeepTheirBytes) {
  const std::string name = "/tmp/caf\xe9 \xff.mid";
  append({name});
  EXPECT_EQ(entries(), std::vector<std::string>{name});
  char* back = panel_view->entry_name(0);
  EXPECT_STREQ(back, name.c_str());
  std::free(back);
  on_window([] {
    ui().playList->setCurrentRow(0);
    ui().playButton->click();
  });
  QueueMessage message{};
  ASSERT_EQ(queue_peek(&message), 1);
  queue_remove();
  auto* buffer = reinterpret_cast<char*>(message.first);
  EXPECT_STREQ(buffer, name.c_str());
  std::free(buffer);
}

TEST_F(PanelDesktopTest, PlayPostsANameOfThreeHundredBytesWhole) {
  const std::string name = "/" + std::string(294, 'n') + "/a.mid";
  ASSERT_EQ(name.size(), 301u);
  append({name});
  on_window([] {
    ui().playList->setCurrentRow(0);
    ui().playButton->click();
  });
  QueueMessage message{};
  ASSERT_EQ(queue_peek(&message), 1);
  queue_remove();
  auto* buffer = reinterpret_cast<char*>(message.first);
  EXPECT_EQ(std::string(buffer), name);
  std::free(buffer);
}

// ---- Drag and drop ----

class PanelDropTest : public PanelDesktopTest {
 protected:
  void SetUp() override {
    PanelDesktopTest::SetUp();
    dir_ = make_temp_dir();
    for (const char* file : {"x.mid", "folder/b.mid", "folder/a.mid", "folder/c.flac"}) {
      std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + file).parent_path());
      write_file(dir_ + "/" + file, "");
    }
    std::filesystem::create_directories(dir_ + "/folder/inner");
  }
  QUrl local(const std::string& name) const {
    return QUrl::fromLocalFile(QString::fromStdString(dir_ + "/" + name));
  }
  std::string dir_;
};

TEST_F(PanelDropTest, FilesAndTheFilesOfFoldersAreAddedInNameOrder) {
  for (int target = 0; target < 2; ++target) {
    SCOPED_TRACE(target == 0 ? "on the list" : "on the window");
    on_window([] { ui().playList->clear(); });
    QWidget* widget = target == 0 ? ui().playList->viewport() : static_cast<QWidget*>(panel_window);
    EXPECT_TRUE(drop_on(widget, {local("x.mid"), local("folder")}));
    EXPECT_EQ(entries(), (std::vector<std::string>{dir_ + "/x.mid", dir_ + "/folder/a.mid",
                                                   dir_ + "/folder/b.mid",
                                                   dir_ + "/folder/c.flac"}));
  }
}

TEST_F(PanelDropTest, UrlsThatAreNotLocalFilesAreRefused) {
  EXPECT_FALSE(drop_on(panel_window, {QUrl("https://example.org/song.mid")}));
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(drop_on(panel_window, {QUrl("https://example.org/song.mid"), local("x.mid")}));
  EXPECT_EQ(entries(), std::vector<std::string>{dir_ + "/x.mid"});
}

// ---- Kept between runs ----

TEST_F(PanelDesktopTest, TheListAndTheChoicesAreKeptForTheNextRun) {
  const std::string dir = make_temp_dir();
  const std::string here = dir + "/here.mid", odd = dir + "/odd \xff.mid", gone = dir + "/gone.mid";
  write_file(here, "");
  write_file(odd, "");
  append({here, gone, odd});
  on_window([] {
    ui().autoPlayBox->setChecked(true);
    ui().randomBox->setChecked(true);
    panel_window->move(40, 30);
    panel_window->keep_state();
    ui().autoPlayBox->setChecked(false);
    ui().randomBox->setChecked(false);
    panel_window->move(0, 0);
    panel_window->restore_kept_choices();
  });
  on_window([] {
    EXPECT_TRUE(ui().autoPlayBox->isChecked());
    EXPECT_TRUE(ui().randomBox->isChecked());
    EXPECT_EQ(panel_window->pos(), QPoint(40, 30));
  });
  EXPECT_EQ(read_kept_list(), (std::vector<std::string>{here, odd}));
  EXPECT_EQ(joined(logged_texts()), gone + ": kept in the play list, but gone: dropped");

  // The player's restore fills the list with what is left.
  on_window([] { ui().playList->clear(); });
  panel_view->restore_kept_list();
  settle();
  EXPECT_EQ(entries(), (std::vector<std::string>{here, odd}));
}

// ---- The title and the failure box ----

TEST_F(PanelDesktopTest, TheTitleNamesTheSongPlaying) {
  auto title = [] {
    settle();
    QString text;
    on_window([&] { text = panel_window->windowTitle(); });
    return text;
  };
  set_now_playing("songs/maple.mid");
  panel_view->now_playing_changed();
  EXPECT_EQ(title(), QString::fromUtf8("Quavelin \u2014 maple.mid"));
  set_now_playing(nullptr);
  panel_view->now_playing_changed();
  EXPECT_EQ(title(), "Quavelin");
}

TEST_F(PanelDesktopTest, AFailedOutputIsShownInABoxThatWaitsForOk) {
  const char* text = "Sound device error: default: No such file or directory\n"
                     "Couldn't open ALSA sound device";
  std::atomic<bool> returned{false};
  std::thread player([&] {
    panel_view->show_failure(text);
    returned = true;
  });
  QMessageBox* box = nullptr;
  for (int waited = 0; !box && waited < 10000; waited += 20) {
    on_window([&] { box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); });
    if (!box) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(returned.load());
  on_window([&] {
    EXPECT_EQ(box->windowTitle(), panel_window->windowTitle());
    EXPECT_EQ(box->text(), QString::fromUtf8(text));
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    box->button(QMessageBox::Ok)->click();
  });
  player.join();
  EXPECT_TRUE(returned.load());
}

// ---- Without a session bus ----

TEST_F(PanelDesktopTest, WithoutASessionBusThePanelSaysSoOnceAndWorks) {
  bool connected = true;
  on_window([&] { connected = panel_window->mpris()->connect_bus(); });
  EXPECT_FALSE(connected);
  EXPECT_EQ(joined(logged_texts()),
            "No session bus: media keys and the desktop's player widget will not reach the panel");
  on_window([] { panel_window->player_state_changed(); });  // nothing to tell
}

}  // namespace
