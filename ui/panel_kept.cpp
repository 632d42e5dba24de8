// The control panel's settings kept between runs: the play list, Auto Play,
// Random and the window position, and the start-up logo's time.
#include <string>
#include <vector>

#include <unistd.h>

#include <QSettings>

#include "base/message.h"
#include "ui/panel_window.h"

namespace {

// The settings kept between runs, beside LogoDisplayTime.
const char* const KEPT_LIST = "PlayList";
const char* const KEPT_AUTO_PLAY = "AutoPlay";
const char* const KEPT_RANDOM = "Random";
const char* const KEPT_POSITION = "WindowPosition";

}  // namespace

namespace {
// Taken as the module loads, before anything could change the folder.
const QByteArray folder_at_start = [] {
  char path[4096];
  // If the folder can't be read or its path doesn't fit the buffer, the result is empty and
  // absolute_name then returns every name unchanged.
  return getcwd(path, sizeof path) ? QByteArray(path) : QByteArray();
}();
}  // namespace

QByteArray starting_folder() { return folder_at_start; }

// Started in /music, "./a.mid" becomes "/music/a.mid", while "../a.mid" becomes "/music/../a.mid":
// one leading "./" is cut, nothing else is resolved.
QByteArray absolute_name(const QByteArray& name) {
  if (name.isEmpty() || name.startsWith('/') || folder_at_start.isEmpty()) return name;
  QByteArray whole = folder_at_start;
  // The root folder already ends in its slash.
  if (!whole.endsWith('/')) whole += '/';
  return whole + (name.startsWith("./") ? name.mid(2) : name);
}

int read_logo_time() {
  QSettings settings("quavelin", "quavelin");
  return settings.value("LogoDisplayTime", 0).toInt();
}

void PanelWindow::restore_kept_choices() {
  QSettings settings("quavelin", "quavelin");
  ui.autoPlayBox->setChecked(settings.value(KEPT_AUTO_PLAY, false).toBool());
  ui.randomBox->setChecked(settings.value(KEPT_RANDOM, false).toBool());
  // With no position stored, toPoint() would give (0, 0) and push the window into the corner.
  if (settings.contains(KEPT_POSITION)) move(settings.value(KEPT_POSITION).toPoint());
}

void PanelWindow::keep_state() const {
  QSettings settings("quavelin", "quavelin");
  QVariantList names;
  // Relative names are made whole here because the next run may start in another folder.
  for (int row = 0; row < ui.playList->count(); ++row) names.append(absolute_name(entry_name(row)));
  settings.setValue(KEPT_LIST, names);
  settings.setValue(KEPT_AUTO_PLAY, ui.autoPlayBox->isChecked());
  settings.setValue(KEPT_RANDOM, ui.randomBox->isChecked());
  settings.setValue(KEPT_POSITION, pos());
}

std::vector<std::string> read_kept_list() {
  QSettings settings("quavelin", "quavelin");
  std::vector<std::string> names;
  // A list never stored reads as empty, so the loop is skipped.
  for (const QVariant& kept : settings.value(KEPT_LIST).toList()) {
    // Names are kept as raw bytes, so one that isn't valid UTF-8 still finds its file.
    std::string name = kept.toByteArray().toStdString();
    if (name.empty()) continue;
    // This tests existence alone: a file that is there but can't be read stays in the list.
    if (access(name.c_str(), F_OK) != 0) {
      message(nullptr, MSG_INFO, LVL_VERBOSE, "%s: kept in the play list, but gone: dropped", name.c_str());
      continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}
