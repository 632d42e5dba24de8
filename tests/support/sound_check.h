// Helpers for tests through the private test sound server (scripts/test
// starts it): whether it runs, recording its sink, busy processes, a song.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The test sink's name, or empty when no test sound server was started.
std::string test_sink();
// Before a test through the sound server: empty when it answers (started
// again, once, if it had gone: another daemon's user may have ended it), else
// why the test cannot run, to skip with.
std::string sound_server_missing();

// Starts a program with its arguments; its standard output goes to out_path
// (empty: /dev/null). Returns its process id, or -1.
pid_t spawn_program(const std::vector<std::string>& argv, const std::string& out_path = "");
// Ends a spawned program (SIGTERM) and waits for it.
void end_program(pid_t pid);

// Records the test sink's monitor (44100 Hz, 16-bit stereo) into a file from
// construction until stop(), once the recording is seen to run.
class SinkRecorder {
 public:
  explicit SinkRecorder(const std::string& path);
  ~SinkRecorder();
  bool running() const { return pid_ > 0; }
  std::vector<int16_t> stop();  // the samples recorded, left/right interleaved
  // When the recording was seen to run (monotonic_ms, looked at each
  // millisecond): when the recorder's first 10 ms fragment arrived. The sink
  // played the first frame before that, so delays measured from it come out
  // long rather than short.
  double started_ms() const { return started_ms_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
  double started_ms_ = 0;
};

// 16-bit samples of a raw file, and of the data of a 44-byte-header WAVE file.
std::vector<int16_t> read_raw_samples(const std::string& path, size_t skip_bytes = 0);

// The index of the first nonzero value at or after from, or size() if none.
size_t first_sound(const std::vector<int16_t>& samples, size_t from = 0);

// Writes a 22-second song (piano arpeggios over a bass line and a drum beat)
// as a Standard MIDI File.
void write_test_song(const std::string& path);

// Milliseconds since an arbitrary start, from the monotonic clock.
double monotonic_ms();
