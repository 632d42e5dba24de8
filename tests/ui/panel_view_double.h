// A control panel view that keeps the list and the two check boxes in memory
// and records every request the player side makes, for the player-side tests.
#pragma once

#include <string>
#include <vector>

#include "ui/panel.h"

struct ViewLog {
  std::vector<std::string> entries;
  bool auto_play = false;
  int auto_play_answers = -1;  // >= 0: Auto Play reads as checked this many more times
  bool random = false;
  std::vector<std::string> calls;     // "enable 1", "file NAME", "total 2:40", "arm 0 guard 0", ...
  std::vector<std::string> imported;  // texts appended to the Messages window
  std::vector<std::string> now_playing;  // at each change: "PATH (TITLE) LENGTH_US"
  int repeat = REPEAT_OFF;                // the Repeat control
  std::vector<int> playing;               // each entry the player said it plays (-1: none)
  std::vector<std::string> failed;        // "INDEX: REASON" for each entry that could not play
};
extern ViewLog view;
extern const PanelView recording_view;

// A PQ_PLAY name buffer (malloc'd, sized to the name) holding name.
char* name_buffer(const std::string& name);
std::string joined(const std::vector<std::string>& texts);  // "a, b, c"
bool has_call(const std::string& call);
std::vector<std::string> logged_texts();  // message_log, in order
