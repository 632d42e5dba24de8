// Writing through a synthesizer's output, and the file handling shared by the
// file modes.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <strings.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/output_internal.h"
#include "base/message.h"

// A staged mode's chunk being gathered, for the handle it was opened with.
// The thread that writes through the mode only, like the file modes.
struct OutputStaging {
  int handle;
  bool regular_file;
  size_t used;
  uint64_t start;  // the file offset bytes[0] goes to
  bool pages_in;   // bytes' pages were brought in
  alignas(4096) unsigned char bytes[FILE_CHUNK_BYTES];
};

void write_to_output(OutputState& output, int32_t* samples, int32_t frames) {
  std::atomic<int>& held = output.held;
  while (held.load() != 0) held.wait(1);
  output.frames_written += uint64_t(frames);
  OutputMode* mode = output.current_output;
  mode->write_samples(mode, samples, frames);
}

void drain_output(OutputState& output) {
  OutputMode* mode = output.current_output;
  mode->drain(mode);
}

void discard_output(OutputState& output) {
  OutputMode* mode = output.current_output;
  mode->discard(mode);
}

// The hold is set before the mode halts, and lifted after it continues, so
// that the player never writes into a halted mode between the two.
void pause_output(OutputState& output) {
  OutputMode* mode = output.current_output;
  output.held.store(1);
  if (mode->pause) mode->pause(mode);
}

void resume_output(OutputState& output) {
  OutputMode* mode = output.current_output;
  if (mode->resume) mode->resume(mode);
  output.held.store(0);
  output.held.notify_all();
}

int output_paused(const OutputState& output) { return output.held.load(); }

uint32_t output_position(const OutputState& output) {
  OutputMode* mode = output.current_output;
  return mode->position ? mode->position(mode) : 0;
}

int apply_format_letter(OutputMode* mode, char letter) {
  switch (letter) {
    case '1': mode->format |= FMT_16BIT; return 0;
    case '8': mode->format &= ~FMT_16BIT; return 0;
    case 'M': mode->format |= FMT_MONO; return 0;
    case 'S': mode->format &= ~FMT_MONO; return 0;
    case 'U': mode->format |= FMT_ULAW; return 0;
    case 'l': mode->format &= ~FMT_ULAW; return 0;
    case 's': mode->format |= FMT_SIGNED; return 0;
    case 'u': mode->format &= ~FMT_SIGNED; return 0;
    case 'x': mode->format ^= FMT_BYTESWAP; return 0;
    case 'n': mode->dynamic_priority = 0; return 0;
    default: return -1;
  }
}

int open_output_file(OutputMode* mode) {
  if (std::strcmp(mode->file_name, "-") == 0) {
    mode->handle = STANDARD_OUTPUT_HANDLE;
    return 0;
  }
  // Bytes go out as they are: POSIX has no text mode to translate line ends.
  int handle = open(mode->file_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, OUTPUT_FILE_PERMISSIONS);
  if (handle < 0) {
    int failure = errno;
    message(mode->messages, MSG_ERROR, LVL_NORMAL, "%s: %s", mode->file_name, std::strerror(failure));
    return -1;
  }
  mode->handle = handle;
  return 0;
}

int write_output(int handle, const void* bytes, size_t count, size_t* accepted) {
  const auto* start = static_cast<const unsigned char*>(bytes);
  const auto* next = start;
  int failure = 0;
  while (count > 0) {
    ssize_t written = write(handle, next, count);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      failure = errno;  // a full disk or a closed pipe: nothing more can go out
      break;
    }
    if (written == 0) {
      failure = EIO;
      break;
    }
    // A short write (a signal after part of the bytes) is carried on, not dropped.
    next += written;
    count -= size_t(written);
  }
  if (accepted) *accepted = size_t(next - start);
  return failure;
}

size_t write_mode_output(OutputMode* mode, const void* bytes, size_t count) {
  size_t accepted = 0;
  int failure = write_output(mode->handle, bytes, count, &accepted);
  mode->file.file_bytes_taken += accepted;
  // A closed pipe is left as it always was: SIGPIPE, or silence where that is ignored.
  if (failure == 0 || failure == EPIPE || mode->write_error != 0) return accepted;
  mode->write_error = failure;
  const char* name = std::strcmp(mode->file_name, "-") == 0 ? "(stdout)" : mode->file_name;
  message(mode->messages, MSG_ERROR, LVL_NORMAL, "%s: %s", name, std::strerror(failure));
  return accepted;
}

namespace {

bool is_regular_file(int handle) {
  struct stat status;
  return fstat(handle, &status) == 0 && S_ISREG(status.st_mode);
}

size_t send_staged(OutputMode* mode) {
  OutputStaging& chunk = *mode->file.staging;
  size_t sent = chunk.used;
  chunk.used = 0;
  chunk.start += sent;
  return sent > 0 ? write_mode_output(mode, chunk.bytes, sent) : 0;
}

// Chunks end on whole multiples of FILE_CHUNK_BYTES in the file: after a
// header, every write starts on a chunk (and page) boundary, which the
// kernel's page cache takes in fewer, larger pieces.
size_t chunk_room(const OutputStaging& chunk) {
  return FILE_CHUNK_BYTES - size_t(chunk.start % FILE_CHUNK_BYTES) - chunk.used;
}

uint64_t file_offset(int handle) {
  off_t at = lseek(handle, 0, SEEK_CUR);
  return at > 0 ? uint64_t(at) : 0;
}

// A file's chunk is filled whole from the first blocks on: its pages are
// brought in by one call rather than by one fault each (a slow fault on a
// virtual machine). A kernel without the request leaves them to the faults.
void bring_in_pages(OutputStaging& chunk) {
  if (chunk.pages_in) return;
  chunk.pages_in = true;
#ifdef MADV_POPULATE_WRITE
  madvise(chunk.bytes, sizeof chunk.bytes, MADV_POPULATE_WRITE);
#endif
}

// The mode's chunk, taken up for its current handle (where the file is now).
OutputStaging& staging_for(OutputMode* mode) {
  OutputStaging& chunk = *mode->file.staging;
  if (chunk.handle == mode->handle) return chunk;
  chunk.handle = mode->handle;
  chunk.used = 0;
  chunk.regular_file = is_regular_file(mode->handle);
  chunk.start = chunk.regular_file ? file_offset(mode->handle) : 0;
  if (chunk.regular_file) bring_in_pages(chunk);
  return chunk;
}

}  // namespace

int open_staged_output_file(OutputMode* mode) {
  if (!mode->file.staging) {
    mode->file.staging = new (std::nothrow) OutputStaging{};
    if (!mode->file.staging) {
      message(mode->messages, MSG_ERROR, LVL_NORMAL, "%s: %s", mode->file_name, std::strerror(ENOMEM));
      return -1;
    }
  }
  mode->file.staging->handle = -1;
  return open_output_file(mode);
}

size_t flush_staged_output(OutputMode* mode) {
  if (!mode->file.staging || mode->file.staging->handle != mode->handle) return 0;
  return send_staged(mode);
}

size_t write_converted_output(OutputMode* mode, SampleConverter convert, int32_t* samples,
                              int32_t count) {
  const int value_bytes = bytes_per_value(mode->format);
  if (!mode->file.staging) {  // a handle given without open_staged_output_file: written as it comes
    convert(samples, count, samples);
    return write_mode_output(mode, samples, size_t(count) * size_t(value_bytes));
  }
  OutputStaging& chunk = staging_for(mode);
  if (!chunk.regular_file) {
    convert(samples, count, samples);
    return write_mode_output(mode, samples, size_t(count) * size_t(value_bytes));
  }
  size_t taken = 0;
  while (count > 0) {
    const auto room = int32_t(chunk_room(chunk) / size_t(value_bytes));
    const int32_t part = std::min(count, room);
    convert(samples, part, chunk.bytes + chunk.used);
    chunk.used += size_t(part) * size_t(value_bytes);
    samples += part;
    count -= part;
    if (chunk_room(chunk) < size_t(value_bytes)) taken += send_staged(mode);
  }
  return taken;
}

size_t write_staged_output(OutputMode* mode, const void* bytes, size_t count) {
  if (!mode->file.staging) return write_mode_output(mode, bytes, count);
  OutputStaging& chunk = staging_for(mode);
  if (!chunk.regular_file) return write_mode_output(mode, bytes, count);
  const auto* next = static_cast<const unsigned char*>(bytes);
  size_t taken = 0;
  while (count > 0) {
    size_t part = std::min(count, chunk_room(chunk));
    std::memcpy(chunk.bytes + chunk.used, next, part);
    chunk.used += part;
    next += part;
    count -= part;
    if (chunk_room(chunk) == 0) taken += send_staged(mode);
  }
  return taken;
}

void close_output_file(OutputMode* mode) {
  flush_staged_output(mode);
  delete mode->file.staging;
  mode->file.staging = nullptr;
  if (mode->handle >= 0 && mode->handle != STANDARD_OUTPUT_HANDLE) close(mode->handle);
  mode->handle = -1;
}

OutputState* new_output_state(OutputMode* mode) { return new (std::nothrow) OutputState{mode, 0, 0}; }

void delete_output_state(OutputState* output) { delete output; }
