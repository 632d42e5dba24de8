// The raw byte source: MIDI bytes from a file, a FIFO, a character device
// (a port's raw MIDI device) or standard input ("-"). The end of a file or of
// standard input ends the program as a stop request does; a FIFO stays open
// (the source holds a write end of its own) while writers come and go.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "live/live_internal.h"
#include "base/message.h"

namespace {

constexpr int POLL_MS = 50;          // how soon a stop is seen while the input is quiet
constexpr size_t READ_BYTES = 512;

struct PathState {
  const char* path;
  int fd = -1;
  int own_writer = -1;  // a FIFO's write end held open, so that writers may come and go
  std::atomic<int> opening{0};  // 1 while the thread waits in open (a FIFO without a writer)
  std::atomic<int> stop{0};
  MidiByteDecoder decoder;
  std::thread thread;
};

bool is_stdin(const char* path) { return std::strcmp(path, "-") == 0; }

// Opens the path on the source's thread: a FIFO's open waits for its writer.
int open_input(PathState* state, LiveSource* source) {
  if (is_stdin(state->path)) return STDIN_FILENO;
  int fd = open(state->path, O_RDONLY | O_CLOEXEC);
  state->opening.store(0);
  if (fd < 0) {
    message(source->messages, MSG_ERROR, LVL_NORMAL, "%s: %s", state->path, std::strerror(errno));
    source->ended.store(1);
    return fd;
  }
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode))
    state->own_writer = open(state->path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  return fd;
}

void read_loop(LiveSource* source) {
  auto* state = static_cast<PathState*>(source->state);
  const int fd = open_input(state, source);
  if (fd < 0) return;
  state->fd = fd;
  uint8_t bytes[READ_BYTES];
  while (!state->stop.load()) {
    pollfd waiting = {fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, POLL_MS);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    const ssize_t got = read(fd, bytes, sizeof bytes);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      if (got < 0) message(source->messages, MSG_ERROR, LVL_NORMAL, "%s: %s", state->path, std::strerror(errno));
      source->ended.store(1);
      break;
    }
    push_midi_bytes(source, &state->decoder, bytes, size_t(got), monotonic_ns());
  }
}

int path_open(LiveSource* source, const char* argument) {
  auto* state = new PathState;
  state->path = argument;
  state->opening.store(is_stdin(argument) ? 0 : 1);  // until the thread is past its open
  reset_byte_decoder(&state->decoder, source->font_controllers);
  source->state = state;
  if (!is_stdin(argument) && access(argument, R_OK) != 0) {
    message(source->messages, MSG_ERROR, LVL_NORMAL, "%s: %s", argument, std::strerror(errno));
    state->opening.store(0);
    delete state;
    source->state = nullptr;
    return -1;
  }
  state->thread = std::thread(read_loop, source);
  return 0;
}

// A thread still waiting in a FIFO's open is let through by opening the other end.
void release_opening(PathState* state) {
  while (state->opening.load()) {
    int fd = open(state->path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void path_close(LiveSource* source) {
  auto* state = static_cast<PathState*>(source->state);
  if (!state) return;
  state->stop.store(1);
  release_opening(state);
  state->thread.join();
  if (state->fd >= 0 && !is_stdin(state->path)) close(state->fd);
  if (state->own_writer >= 0) close(state->own_writer);
  delete state;
  source->state = nullptr;
}

}  // namespace

void make_path_source(LiveSource* source) {
  source->kind = "path";
  source->open = path_open;
  source->close = path_close;
}
