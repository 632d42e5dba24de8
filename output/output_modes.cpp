// The output mode registry and the file handling shared by the file modes.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "output/output_internal.h"
#include "base/message.h"

OutputMode* const output_mode_list[] = {&device_output, &wave_output, &raw_output, nullptr};
OutputMode* current_output = &device_output;
int output_write_error;

void reset_output_modes() {
  reset_device_output();
  reset_wave_output();
  reset_raw_output();
  current_output = &device_output;
  output_write_error = 0;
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
    message(MSG_ERROR, LVL_NORMAL, "%s: %s", mode->file_name, std::strerror(failure));
    return -1;
  }
  mode->handle = handle;
  return 0;
}

int write_output(int handle, const void* bytes, size_t count) {
  const auto* next = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    ssize_t written = write(handle, next, count);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;  // a full disk or a closed pipe: nothing more can go out
    if (written == 0) return EIO;
    // A short write (a signal after part of the bytes) is carried on, not dropped.
    next += written;
    count -= size_t(written);
  }
  return 0;
}

void write_mode_output(OutputMode* mode, const void* bytes, size_t count) {
  int failure = write_output(mode->handle, bytes, count);
  // A closed pipe is left as it always was: SIGPIPE, or silence where that is ignored.
  if (failure == 0 || failure == EPIPE || output_write_error != 0) return;
  output_write_error = failure;
  const char* name = std::strcmp(mode->file_name, "-") == 0 ? "(stdout)" : mode->file_name;
  message(MSG_ERROR, LVL_NORMAL, "%s: %s", name, std::strerror(failure));
}

void close_output_file(OutputMode* mode) {
  if (mode->handle >= 0 && mode->handle != STANDARD_OUTPUT_HANDLE) close(mode->handle);
  mode->handle = -1;
}
