// Capture of descriptors 1 and 2 through temporary files.
#include "support/stream_capture.h"

#include <unistd.h>

namespace {

// Swaps descriptors 1 and 2 for temporary files, then in finish() restores them and reads each
// file from its start into out and err.
std::string read_back(FILE* file) {
  std::string text;
  if (!file) return text;
  std::rewind(file);
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  std::fclose(file);
  return text;
}

}  // namespace

StreamCapture::StreamCapture() {
  // Text buffered earlier must reach the real output now, or a later flush would put it in the
  // capture.
  std::fflush(stdout);
  std::fflush(stderr);
  out_file_ = std::tmpfile();
  err_file_ = std::tmpfile();
  if (!out_file_ || !err_file_) return;
  saved_out_ = dup(STDOUT_FILENO);
  saved_err_ = dup(STDERR_FILENO);
  dup2(fileno(out_file_), STDOUT_FILENO);
  dup2(fileno(err_file_), STDERR_FILENO);
}

StreamCapture::~StreamCapture() { finish(); }

void StreamCapture::finish() {
  if (saved_out_ < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out_, STDOUT_FILENO);
  dup2(saved_err_, STDERR_FILENO);
  close(saved_out_);
  close(saved_err_);
  // Marks the capture finished, so the destructor's second call returns at once.
  saved_out_ = saved_err_ = -1;
  out = read_back(out_file_);
  err = read_back(err_file_);
  out_file_ = err_file_ = nullptr;
}
