// Test doubles and helpers shared by every test program.
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/settings.h"
#include "driver/driver.h"
#include "engine/engine.h"
#include "engine/synth.h"
#include "instruments/instruments.h"
#include "instruments/soundfont.h"
#include "live/live.h"
#include "midi/midi.h"
#include "platform/platform.h"

extern char** environ;

MemoryOutputLog memory_log;
RecordingLog recording_log;

namespace {

int memory_open(OutputMode*) {
  memory_log.opens++;
  memory_log.calls.push_back("open");
  return 0;
}
void memory_close(OutputMode*) {
  memory_log.closes++;
  memory_log.calls.push_back("close");
}
void memory_write(OutputMode*, int32_t* samples, int32_t frames) {
  int32_t count = values_in_frames(memory_output.format, frames);
  memory_log.values.insert(memory_log.values.end(), samples, samples + count);
  memory_log.block_frames.push_back(frames);
  memory_log.calls.push_back("write");
}
void memory_drain(OutputMode*) {
  memory_log.drains++;
  memory_log.calls.push_back("drain");
}
void memory_discard(OutputMode*) {
  memory_log.discards++;
  memory_log.calls.push_back("discard");
}

constexpr OutputMode memory_start_values = {
    .sample_rate = DEFAULT_SAMPLE_RATE,
    .format = DEFAULT_FORMAT,
    .handle = -1,
    .buffer_fragments = 0,
    .dynamic_priority = 0,
    .description = "memory output",
    .letter = 'm',
    .file_name = "",
    .open = memory_open,
    .close = memory_close,
    .write_samples = memory_write,
    .drain = memory_drain,
    .discard = memory_discard,
    .period_frames = 0,
};

void log_call(const std::string& call) { recording_log.calls.push_back(call); }

int recording_start(EngineState&, int, int) {
  recording_interface.opened = 1;
  return 0;
}
void recording_run_playlist(EngineState& engine, int count, char** names) {
  for (int i = 0; i < count; i++) {
    recording_log.played.push_back(names[i]);
    play_one_file(engine, names[i]);
  }
}
void recording_stop() { recording_interface.opened = 0; }
int recording_poll(void*, int* value) {
  recording_log.polls++;
  if (recording_log.commands.empty()) return CMD_NONE;
  auto [code, argument] = recording_log.commands.front();
  recording_log.commands.pop_front();
  *value = argument;
  return code;
}
int recording_message(int type, int level, const char* format, va_list args) {
  if (!message_passes(&recording_interface, type, level)) return 0;
  char text[4096];
  std::vsnprintf(text, sizeof text, format, args);
  recording_log.messages.push_back({type, level, text});
  return 0;
}
void recording_refresh(void*) { log_call("refresh"); }
void recording_reset_display(void*) { log_call("reset_display"); }
void recording_file_name(void*, const char* name) { log_call(std::string("show_file_name ") + name); }
void recording_total_time(void*, int samples) { log_call("show_total_time " + std::to_string(samples)); }
void recording_current_time(void*, int samples) { recording_log.shown_times.push_back(samples); }
void recording_note(void*, int voice) { log_call("show_note " + std::to_string(voice)); }
void recording_master_volume(void*, int percent) {
  log_call("show_master_volume " + std::to_string(percent));
}
#define RECORD_PAIR(fn, label)                                                     \
  void fn(void*, int channel, int value) {                                         \
    log_call(std::string(label) + " " + std::to_string(channel) + " " + std::to_string(value)); \
  }
RECORD_PAIR(recording_program, "show_program")
RECORD_PAIR(recording_volume, "show_volume")
RECORD_PAIR(recording_expression, "show_expression")
RECORD_PAIR(recording_panning, "show_panning")
RECORD_PAIR(recording_sustain, "show_sustain")
RECORD_PAIR(recording_pitch_bend, "show_pitch_bend")
#undef RECORD_PAIR

constexpr InterfaceMode recording_start_values = {
    .name = "recording interface",
    .letter = 'r',
    .verbosity = LVL_TRACE,
    .trace_playing = 0,
    .opened = 1,
    .start = recording_start,
    .run_playlist = recording_run_playlist,
    .stop = recording_stop,
    .message = recording_message,
    .player =
        {
            .context = &recording_log,
            .poll_command = recording_poll,
            .refresh = recording_refresh,
            .reset_display = recording_reset_display,
            .show_file_name = recording_file_name,
            .show_total_time = recording_total_time,
            .show_current_time = recording_current_time,
            .show_note = recording_note,
            .show_master_volume = recording_master_volume,
            .show_program = recording_program,
            .show_volume = recording_volume,
            .show_expression = recording_expression,
            .show_panning = recording_panning,
            .show_sustain = recording_sustain,
            .show_pitch_bend = recording_pitch_bend,
        },
};

}  // namespace

OutputMode memory_output = memory_start_values;
InterfaceMode recording_interface = recording_start_values;

std::string recorded_text() {
  std::string text;
  for (const auto& m : recording_log.messages) text += m.text + "\n";
  return text;
}

bool has_message(const std::string& text, int type) {
  for (const auto& m : recording_log.messages)
    if (m.text == text && (type < 0 || m.type == type)) return true;
  return false;
}

int count_messages(const std::string& text) {
  int count = 0;
  for (const auto& m : recording_log.messages) count += m.text == text;
  return count;
}

void reset_process_state() {
  program_name = "quavelin";
  reset_stop_signal();
  reset_interfaces();
  reset_output_modes();
  reset_platform();
  memory_output = memory_start_values;
  recording_interface = recording_start_values;
  memory_log = MemoryOutputLog{};
  recording_log = RecordingLog{};
  current_interface = &recording_interface;
}

namespace {

Synth* new_memory_synth() {
  Synth* synth = new_synth(&memory_output);
  if (!synth) {
    std::fputs("out of memory for a test synthesizer\n", stderr);
    std::abort();
  }
  synth_output_of(synth)->current_output = &memory_output;
  return synth;
}

}  // namespace

void TestSynth::Deleter::operator()(Synth* made) const { delete_synth(made); }

TestSynth::TestSynth()
    : owned_(new_memory_synth()),
      synth(owned_.get()),
      engine(*synth_engine_of(synth)),
      settings(*synth_settings_of(synth)),
      banks(*synth_banks_of(synth)),
      files(*synth_files_of(synth)),
      output(*synth_output_of(synth)),
      reader(*synth_reader_of(synth)) {
  // The engine reports to the current interface, as the program's does.
  connect_interface_to(engine);
}

int load_test_config(Synth* synth, const char* name) {
  ConfigLoad load{synth_settings_of(synth), synth_files_of(synth), synth_banks_of(synth)};
  return load_config(load, name);
}

InstrumentLoading test_loading(Synth* synth) {
  return {synth_files_of(synth), synth_settings_of(synth),
          synth_output_of(synth)->current_output->sample_rate};
}

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quavelin-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return "";
  return buffer.data();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string patch_set_dir() {
  const std::string data = std::string(QUAVELIN_SOURCE_DIR) + "/data";
  if (!std::filesystem::exists(data + "/quavelin.cfg") || !std::filesystem::exists(data + "/freepats/Tone_000"))
    return "";
  return data;
}

RunResult run_quavelin(const std::vector<std::string>& args, const std::string& directory,
                       const std::string& stdin_bytes) {
  std::signal(SIGPIPE, SIG_IGN);  // the program may exit before reading its input
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) return {-1, "", "pipe failed"};
  std::vector<std::string> words = {QUAVELIN_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t child = 0;
  int failure = posix_spawn(&child, QUAVELIN_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (failure != 0) return {-1, "", std::strerror(failure)};

  // Feed stdin and drain both outputs together so that no pipe fills up.
  RunResult result{0, "", ""};
  size_t fed = 0;
  if (stdin_bytes.empty()) close(in_pipe[1]);
  bool in_open = !stdin_bytes.empty(), out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0},
                     {in_open ? in_pipe[1] : -1, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) break;
    char chunk[65536];
    for (int i = 0; i < 2; i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? result.out : result.err).append(chunk, size_t(got));
      }
    }
    if (in_open && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in_pipe[1], stdin_bytes.data() + fed, stdin_bytes.size() - fed);
      if (put > 0) fed += size_t(put);
      if (put <= 0 || fed == stdin_bytes.size()) {
        close(in_pipe[1]);
        in_open = false;
      }
    }
  }
  if (in_open) close(in_pipe[1]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Starts the program without waiting for it; its output goes to /dev/null, its
// input comes from a file when one is named.
pid_t start_quavelin(const std::vector<std::string>& args, const std::string& directory,
                     const std::string& input) {
  std::vector<std::string> words = {QUAVELIN_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t child = -1;
  if (posix_spawn(&child, QUAVELIN_BINARY, &actions, nullptr, argv.data(), environ) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// Waits up to the given time for the file to grow past size bytes.
bool wait_for_size(const std::string& path, uintmax_t size, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::error_code ignored;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(path, ignored) && std::filesystem::file_size(path, ignored) > size)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The exit status; minus the signal for a process that a signal killed.
int wait_status(pid_t child) {
  int status = 0;
  for (int tries = 0; tries < 2000; tries++) {
    if (waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -SIGKILL;
}

bool operator==(const PlayEvent& x, const PlayEvent& y) {
  return x.time == y.time && x.channel == y.channel && x.type == y.type && x.a == y.a &&
         x.b == y.b;
}

void PrintTo(const PlayEvent& event, std::ostream* out) {
  *out << "{" << event.time << ", ch " << int(event.channel) << ", " << event_name(event.type)
       << ", " << int(event.a) << ", " << int(event.b) << "}";
}
