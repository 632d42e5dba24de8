// Test doubles and helpers: an output mode that keeps its blocks in memory, an
// interface that records messages and replays commands, a fixture that gives
// every test a synthesizer of its own, and a runner for the built program.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/settings.h"
#include "engine/synth.h"
#include "midi/midi.h"
#include "output/output.h"
#include "ui/ui.h"

// Play events compare field by field and print with their type's name.
bool operator==(const PlayEvent& x, const PlayEvent& y);
void PrintTo(const PlayEvent& event, std::ostream* out);

// ---- Memory output: letter 'm', keeps every value written ----
struct MemoryOutputLog {
  std::vector<int32_t> values;        // every value of every block, as handed over
  std::vector<int32_t> block_frames;  // frame count of each write_samples call
  int opens = 0, closes = 0, drains = 0, discards = 0;
  std::vector<std::string> calls;     // "open", "write", "drain", "discard", "close" in order
};
extern OutputMode memory_output;
extern MemoryOutputLog memory_log;

// ---- Recording interface: letter 'r', records messages and display calls ----
struct RecordedMessage {
  int type;
  int level;
  std::string text;
};
struct RecordingLog {
  std::vector<RecordedMessage> messages;  // those that pass the verbosity filter
  std::deque<std::pair<int, int>> commands;  // replayed by poll_command: code, value
  std::vector<std::string> calls;         // display calls, e.g. "show_note 3", "refresh"
  std::vector<int> shown_times;           // show_current_time arguments
  std::vector<std::string> played;        // names handed to run_playlist's play_one_file
  int polls = 0;
};
extern InterfaceMode recording_interface;
extern RecordingLog recording_log;

// Texts of the recorded messages, one per line, for failure output.
std::string recorded_text();
// True when a recorded message has exactly this text (and type when type >= 0).
bool has_message(const std::string& text, int type = -1);
int count_messages(const std::string& text);

struct Synth;
struct EngineState;
struct BankState;
struct ReaderState;

// Puts back what belongs to the process rather than to a synthesizer: the stop
// signal, the interfaces (the recording one current, verbosity LVL_TRACE, so
// every message is recorded), the output modes, the platform, the
// program name, and the two doubles with their logs.
void reset_process_state();

// A synthesizer of its own with start settings and empty banks, playing into
// the memory output (its current output is memory_output itself, so a test may
// change the rate or format there). Its records are named by the members.
class TestSynth {
  struct Deleter {
    void operator()(Synth* made) const;
  };
  std::unique_ptr<Synth, Deleter> owned_;  // first made, last deleted

 public:
  TestSynth();

  Synth* const synth;
  EngineState& engine;
  Settings& settings;
  BankState& banks;
  FileState& files;
  OutputState& output;
  ReaderState& reader;
};

// Puts back the process-wide state when made.
struct ProcessReset {
  ProcessReset() { reset_process_state(); }
};

// A clean start: the process-wide state put back, then a synthesizer of its
// own (for a test that starts over in each case of a table, or one outside the
// fixture).
struct FreshSynth : private ProcessReset, public TestSynth {};

// Every test starts clean with a synthesizer of its own; the process-wide
// state is put back again after it.
class QuavelinTest : public ::testing::Test, private ProcessReset, protected TestSynth {
 protected:
  ~QuavelinTest() override { reset_process_state(); }
};

// What the synthesizer loads instruments with (its files and settings, its
// current output's rate).
struct InstrumentLoading;
InstrumentLoading test_loading(Synth* synth);
// Reads a configuration into the synthesizer's settings, search path and banks.
int load_test_config(Synth* synth, const char* name);

// Sets a value for the life of the scope, then puts the old one back.
template <typename T>
class ScopedOverride {
 public:
  ScopedOverride(T& target, T value) : target_(target), saved_(target) { target_ = value; }
  ~ScopedOverride() { target_ = saved_; }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  T& target_;
  T saved_;
};

// ---- Files ----
// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir();
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// The project's data folder when it holds quavelin.cfg and the patch set,
// else empty (tests that need them skip).
std::string patch_set_dir();

// ---- The built program ----
struct RunResult {
  int status;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};
// Runs the quavelin binary with the arguments, in a working directory (empty:
// the current one), feeding stdin_bytes to its standard input.
RunResult run_quavelin(const std::vector<std::string>& args, const std::string& directory = "",
                       const std::string& stdin_bytes = "");
// Starts the program without waiting for it; its output goes to /dev/null, its
// input comes from a file when one is named. Returns its process id, or -1.
pid_t start_quavelin(const std::vector<std::string>& args, const std::string& directory,
                     const std::string& input = "");
// Waits up to the given time for the file to grow past size bytes.
bool wait_for_size(const std::string& path, uintmax_t size, std::chrono::seconds limit);
// The exit status; minus the signal for a process that a signal killed.
int wait_status(pid_t child);
