// File access along the search path, decompressor pipes, sequential input
// streams and the guarded allocator.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/message.h"

extern char** environ;

namespace {

// The installed data folder, <prefix>/share/quavelin: always searched last.
char root_directory[] = QUAVELIN_DATA_DIR;
SearchPathEntry root_entry = {root_directory, nullptr};

constexpr size_t SKIP_CHUNK = 1024;  // bytes read per step while skipping

struct Decompressor {
  const char* ending;
  const char* program;
  const char* arguments[3];  // after the program name; "%" stands for the path
};

// The first matching ending wins.
constexpr Decompressor decompressor_table[] = {
    {".gz", "gzip", {"-cd", "%", nullptr}},
    {".Z", "gzip", {"-cd", "%", nullptr}},
    {".zip", "unzip", {"-p", "%", nullptr}},
    {".lha", "lha", {"-pq", "%", nullptr}},
    {".lzh", "lha", {"-pq", "%", nullptr}},
    {".shn", "shorten", {"-x", "%", "-"}},
    {".wav", "sampkiln", {"%", nullptr, nullptr}},
};

// One locate_and_open: the file access it searches with, and what the last
// try found. failed_program is set when the file was there but its
// decompressor could not be started: the search must stop there, whatever
// errno says, and the message names the program rather than blaming the file.
struct OpenAttempt {
  FileState* files;
  int decompress;
  const char* failed_program;  // null while every decompressor started
};

InputStream* new_stream(FILE* file, pid_t child, int borrowed) {
  auto* stream = static_cast<InputStream*>(checked_alloc(sizeof(InputStream)));
  *stream = InputStream{file, child, borrowed, nullptr, 0};
  return stream;
}

// Endings are matched against the file's own name, which must be longer than the
// ending: a file called ".gz" is plain wherever the search path finds it.
const Decompressor* decompressor_for(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  size_t length = std::strlen(base);
  for (const Decompressor& d : decompressor_table) {
    size_t ending = std::strlen(d.ending);
    if (length > ending && std::strcmp(base + length - ending, d.ending) == 0) return &d;
  }
  return nullptr;
}

void reap(pid_t child) {
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Runs the decompressor on path with its standard output on a pipe. The program
// is found along PATH and gets the path as one argument: no shell is involved.
// Its standard input is /dev/null (ours may be the MIDI data) and SIGPIPE is
// back to its default, so closing the pipe early ends it quietly.
// Returns null with errno set when the pipe or the program cannot be started.
InputStream* start_decompressor(const Decompressor& d, const char* path) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return nullptr;
  const char* argv[5] = {d.program, nullptr, nullptr, nullptr, nullptr};
  for (int i = 0; i < 3 && d.arguments[i]; i++)
    argv[i + 1] = std::strcmp(d.arguments[i], "%") == 0 ? path : d.arguments[i];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t child = 0;
  int failure = posix_spawnp(&child, d.program, &actions, &attributes,
                             const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  if (failure != 0) {
    close(pipe_ends[0]);
    errno = failure;
    return nullptr;
  }
  FILE* file = fdopen(pipe_ends[0], "rb");
  if (!file) {
    int saved = errno;
    close(pipe_ends[0]);
    reap(child);
    errno = saved;
    return nullptr;
  }
  return new_stream(file, child, 0);
}

// Joins directory and name into last_opened_name; 0, or -1 when the result would
// not fit (then nothing is tried: a cut name could open another file).
int join_path(FileState* files, const char* directory, const char* name) {
  size_t length = std::strlen(directory);
  const char* separator = (length == 0 || directory[length - 1] == '/') ? "" : "/";
  int written = std::snprintf(files->last_opened_name, sizeof files->last_opened_name, "%s%s%s", directory,
                              separator, name);
  if (written < 0 || written >= NAME_BUFFER_SIZE) {
    files->last_opened_name[0] = '\0';
    return -1;
  }
  return 0;
}

// Tries last_opened_name; on failure *failure holds the error number.
InputStream* try_open(OpenAttempt& attempt, int* failure) {
  FileState* files = attempt.files;
  message(files->messages, MSG_INFO, LVL_DEBUG, "Trying to open %s", files->last_opened_name);
  attempt.failed_program = nullptr;
  InputStream* stream =
      open_maybe_compressed(files->last_opened_name, attempt.decompress, &attempt.failed_program);
  *failure = stream ? 0 : errno;
  return stream;
}

bool search_must_stop(const OpenAttempt& attempt, int noise, int failure) {
  return noise != 0 && (failure != ENOENT || attempt.failed_program);
}

void report_open_failure(const OpenAttempt& attempt, int failure) {
  const FileState* files = attempt.files;
  if (attempt.failed_program) {
    message(files->messages, MSG_ERROR, LVL_NORMAL, "%s: can't run %s: %s", files->last_opened_name,
            attempt.failed_program, error_text(failure));
  } else {
    message(files->messages, MSG_ERROR, LVL_NORMAL, "%s: %s", files->last_opened_name, error_text(failure));
  }
}

// Set at start-up, read by any thread: the clean-up and the record it acts on.
std::atomic<void (*)(void*)> fatal_cleanup{nullptr};
std::atomic<void*> fatal_cleanup_context{nullptr};
std::atomic<bool> failures_unwind{false};        // the process's choice: unwind_allocation_failures

[[noreturn]] void end_program() {
  if (failures_unwind.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (auto cleanup = fatal_cleanup.load()) cleanup(fatal_cleanup_context.load());
  std::exit(EXIT_ALLOC_FAILURE);
}

}  // namespace

void set_fatal_cleanup(void (*cleanup)(void* context), void* context) {
  fatal_cleanup_context.store(context);
  fatal_cleanup.store(cleanup);
}

void unwind_allocation_failures() { failures_unwind.store(true, std::memory_order_relaxed); }

char* copy_text(const char* text) {
  size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(checked_alloc(length + 1));
  std::memcpy(copy, text, length + 1);
  return copy;
}

FileState start_file_state() {
  FileState files{};
  files.search_path = &root_entry;
  return files;
}

void prepend_search_dir(FileState* files, const char* directory) {
  auto* entry = static_cast<SearchPathEntry*>(checked_alloc(sizeof(SearchPathEntry)));
  entry->directory = copy_text(directory);
  entry->next = files->search_path;
  files->search_path = entry;
}

void copy_search_path(FileState* to, const FileState* from) {
  // prepend_search_dir puts each in front: the deepest (oldest) goes first.
  size_t count = 0;
  for (SearchPathEntry* entry = from->search_path; entry != &root_entry; entry = entry->next) count++;
  for (size_t skip = count; skip-- > 0;) {
    SearchPathEntry* entry = from->search_path;
    for (size_t i = 0; i < skip; i++) entry = entry->next;
    prepend_search_dir(to, entry->directory);
  }
}

void reset_search_path(FileState* files) {
  while (files->search_path != &root_entry) {
    SearchPathEntry* next = files->search_path->next;
    std::free(files->search_path->directory);
    std::free(files->search_path);
    files->search_path = next;
  }
}

// Null with errno set on failure. A directory counts as a failure (EISDIR)
// rather than a stream that fails at its first read.
InputStream* open_maybe_compressed(const char* path, int decompress, const char** failed_program) {
  FILE* file = std::fopen(path, "rbe");
  if (!file) return nullptr;
  struct stat status;
  if (fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::fclose(file);
    errno = EISDIR;
    return nullptr;
  }
  const Decompressor* d = decompress ? decompressor_for(path) : nullptr;
  if (!d) return new_stream(file, 0, 0);
  std::fclose(file);
  InputStream* stream = start_decompressor(*d, path);
  if (!stream && failed_program) *failed_program = d->program;
  return stream;
}

InputStream* locate_and_open(FileState* files, const char* name, int decompress, int noise) {
  if (!name || !*name) {
    message(files->messages, MSG_ERROR, LVL_NORMAL, "Attempted to open nameless file.");
    return nullptr;
  }
  // A name that does not fit is never tried in a cut form, and joined it would
  // be longer still.
  if (std::strlen(name) >= size_t(NAME_BUFFER_SIZE)) {
    files->last_opened_name[0] = '\0';
    if (noise != 0) message(files->messages, MSG_ERROR, LVL_NORMAL, "%s: %s", name, error_text(ENAMETOOLONG));
    return nullptr;
  }
  std::snprintf(files->last_opened_name, sizeof files->last_opened_name, "%s", name);
  OpenAttempt attempt{files, decompress, nullptr};
  int failure = 0;
  if (InputStream* stream = try_open(attempt, &failure)) return stream;
  if (search_must_stop(attempt, noise, failure)) {
    report_open_failure(attempt, failure);
    return nullptr;
  }
  if (name[0] != '/') {
    for (SearchPathEntry* entry = files->search_path; entry; entry = entry->next) {
      if (join_path(files, entry->directory, name) != 0) continue;
      if (InputStream* stream = try_open(attempt, &failure)) return stream;
      if (search_must_stop(attempt, noise, failure)) {
        report_open_failure(attempt, failure);
        return nullptr;
      }
    }
  }
  files->last_opened_name[0] = '\0';
  if (noise >= 2) message(files->messages, MSG_ERROR, LVL_NORMAL, "%s: %s", name, error_text(failure));
  return nullptr;
}

// Closing the pipe first lets a decompressor that is still writing end on
// SIGPIPE, so the wait cannot hang.
void close_input(InputStream* stream) {
  if (!stream) return;
  if (!stream->borrowed) std::fclose(stream->file);
  if (stream->child > 0) reap(stream->child);
  std::free(stream->bytes);
  std::free(stream);
}

size_t read_input(InputStream* stream, void* buffer, size_t size) {
  if (size == 0) return 0;
  errno = 0;
  size_t got = std::fread(buffer, 1, size, stream->file);
  if (got < size && std::ferror(stream->file) && stream->error == 0)
    stream->error = errno ? errno : EIO;
  return got;
}

int input_error(const InputStream* stream) { return stream->error; }

void skip_input(const FileState* files, InputStream* stream, long count) {
  char scratch[SKIP_CHUNK];
  while (count > 0) {
    size_t chunk = size_t(count) < SKIP_CHUNK ? size_t(count) : SKIP_CHUNK;
    if (read_input(stream, scratch, chunk) < chunk)
      message(files->messages, MSG_ERROR, LVL_NORMAL, "%s: skip: %s", files->last_opened_name,
              error_text(input_error(stream)));
    count -= long(chunk);
  }
}

InputStream* stdin_input() { return new_stream(stdin, 0, 1); }

int seek_forward(InputStream* stream, uint64_t count) {
  if (stream->child != 0 || stream->borrowed || count > uint64_t(INT64_MAX)) return -1;
  return fseeko(stream->file, off_t(count), SEEK_CUR) == 0 ? 0 : -1;
}

InputStream* memory_input(const void* bytes, size_t size) {
  // A private copy keeps the stream valid whatever the caller does with its
  // bytes; the caller bounds its size.
  void* copy = checked_large_alloc(size);
  if (size) std::memcpy(copy, bytes, size);
  FILE* file = size ? fmemopen(copy, size, "rb") : std::fopen("/dev/null", "rbe");
  if (!file) {
    std::free(copy);
    return nullptr;
  }
  InputStream* stream = new_stream(file, 0, 0);
  stream->bytes = copy;
  return stream;
}

InputStream* borrowed_memory_input(const void* bytes, size_t size) {
  FILE* file = size ? fmemopen(const_cast<void*>(bytes), size, "rb") : std::fopen("/dev/null", "rbe");
  return file ? new_stream(file, 0, 0) : nullptr;
}

const char* error_text(int error_number) {
  return error_number ? std::strerror(error_number) : "Unexpected end of file";
}

// Called from any thread with no synthesizer at hand: the end is told through
// the installed sink.
void* checked_alloc(size_t size) {
  if (size > ALLOC_LIMIT) {
    message(nullptr, MSG_FATAL, LVL_NORMAL, "Strange, I feel like allocating %zu bytes. This must be a bug.",
            size);
    end_program();
  }
  return checked_large_alloc(size);
}

void* checked_large_alloc(size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (!block) {
    message(nullptr, MSG_FATAL, LVL_NORMAL, "Sorry. Couldn't malloc %zu bytes.", size);
    end_program();
  }
  return block;
}
