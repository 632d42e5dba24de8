// Captures what the code under test writes to standard output and standard
// error (file descriptors 1 and 2), for console and standard-output tests.
#pragma once

#include <cstdio>
#include <string>

class StreamCapture {
 public:
  StreamCapture();   // from here on, descriptors 1 and 2 go to temporary files
  ~StreamCapture();  // puts them back if finish() was not called
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Flushes the C streams, puts the descriptors back and fills out and err.
  void finish();

  std::string out;
  std::string err;

 private:
  FILE* out_file_ = nullptr;
  FILE* err_file_ = nullptr;
  int saved_out_ = -1;
  int saved_err_ = -1;
};
