// The control panel at a scale factor of 1 and of 2, each in a process of its
// own (Qt reads the factor once): every text fits its control, nothing is cut
// short, and the window fits a 1280x800 screen.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>

#include <gtest/gtest.h>

#include "panel_harness.h"
#include "ui/panel.h"

namespace {

constexpr int SCREEN_WIDTH = 1280;
constexpr int SCREEN_HEIGHT = 800;
constexpr int TITLE_BAR = 32;  // a window manager's title bar, at scale 1

// The text comes by value because QString::remove edits in place. The ampersand marks a shortcut
// key and is not drawn, so it must not count towards the width.
QString shown_text(QString text) { return text.remove('&'); }

// The controls whose text does not fit the room their style leaves for it.
std::vector<std::string> cut_texts(QWidget* panel) {
  std::vector<std::string> cut;
  // Records a text only when it needs more than its room; an exact fit passes. Both widths are in
  // Qt's logical pixels, so the scale factor does not enter here.
  auto note = [&](QWidget* widget, const QString& text, int room) {
    const int needed = widget->fontMetrics().horizontalAdvance(shown_text(text));
    if (needed > room)
      cut.push_back(widget->objectName().toStdString() + " \"" + text.toStdString() + "\" needs " +
                    std::to_string(needed) + " px, has " + std::to_string(room));
  };
  for (QLabel* label : panel->findChildren<QLabel*>()) {
    if (!label->isVisible()) continue;
    note(label, label->text(), label->contentsRect().width() - 2 * label->margin() - label->indent());
  }
  for (QPushButton* button : panel->findChildren<QPushButton*>()) {
    if (!button->isVisible()) continue;
    QStyleOptionButton option;
    // initFrom copies only what all widgets share, such as state, rectangle and font metrics, so
    // the text is set by hand.
    option.initFrom(button);
    option.text = button->text();
    note(button, button->text(), button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width());
  }
  for (QCheckBox* box : panel->findChildren<QCheckBox*>()) {
    if (!box->isVisible()) continue;
    QStyleOptionButton option;
    option.initFrom(box);
    option.text = box->text();
    note(box, box->text(), box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box).width());
  }
  for (QComboBox* box : panel->findChildren<QComboBox*>()) {
    if (!box->isVisible()) continue;
    QStyleOptionComboBox option;
    option.initFrom(box);
    // The edit field leaves out the arrow and frame. It is the same for all entries, so it is
    // asked for once.
    const int room =
        box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box).width();
    // Each entry is measured, not just the current one, since the user may select another.
    for (int i = 0; i < box->count(); ++i) note(box, box->itemText(i), room);
  }
  return cut;
}

// The panel as the screenshot shows it: three entries, the second playing.
int check_panel_at_scale() {
  start_shared_panel();
  // Writable arrays, because the list of names holds char* and a string literal does not convert
  // to that.
  char a[] = "/home/music/joplin_maple_leaf_rag.mid";
  char b[] = "/home/music/beethoven_sym5_mvt1.mid";
  char c[] = "/home/music/recorded_piano.flac";
  char* names[] = {a, b, c};
  panel_view->append_entries(3, names);
  panel_view->enable_transport(1);
  panel_view->playing_entry(1);
  panel_view->set_file_name(b);
  panel_view->set_elapsed_text("10:05");
  panel_view->set_total_text("12:40");
  // Lets the window thread take the updates above before anything is measured.
  settle();
  int failures = 0;
  // Widgets may only be touched on their own thread. on_window waits for the work, so failures can
  // be captured by reference and read afterwards.
  on_window([&] {
    // The widest the volume text gets.
    panel_window->ui.volumeSlider->setValue(panel_window->ui.volumeSlider->maximum());
    for (const std::string& text : cut_texts(panel_window)) {
      std::fprintf(stderr, "cut: %s\n", text.c_str());
      failures++;
    }
    const double scale = panel_window->devicePixelRatio();
    const QSize size = panel_window->frameGeometry().size();
    // Logical size times the ratio gives screen pixels, with the title bar scaled too. At scale 2
    // a 600x350 frame takes 1200x764; the limit there is 640x368.
    const int width = int(size.width() * scale), height = int((size.height() + TITLE_BAR) * scale);
    std::fprintf(stderr, "scale %.1f: the window takes %dx%d screen pixels\n", scale, width, height);
    if (width > SCREEN_WIDTH || height > SCREEN_HEIGHT) failures++;
  });
  return failures == 0 ? 0 : 1;
}

class PanelScaleTest : public ::testing::TestWithParam<int> {
 protected:
  // The threadsafe style runs the test program anew for the child, so Qt first starts there, after
  // the scale factor is set.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(PanelScaleTest, NoTextIsCutAndTheWindowFitsA1280x800Screen) {
  const std::string factor = std::to_string(GetParam());
  // _Exit ends the child without destructors while the window thread still runs. The expected text
  // shows that the size check was reached.
  EXPECT_EXIT(
      {
        setenv("QT_SCALE_FACTOR", factor.c_str(), 1);
        std::_Exit(check_panel_at_scale());
      },
      ::testing::ExitedWithCode(0), "the window takes");
}

INSTANTIATE_TEST_SUITE_P(Scales, PanelScaleTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& scale) {
                           return "Scale" + std::to_string(scale.param);
                         });

}  // namespace
