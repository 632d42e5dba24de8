// The hand-driven media device, ramp sound files and the bounded queue wait.
#include "support/hand_device.h"

#include <sndfile.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

namespace {

constexpr auto LIMIT = std::chrono::seconds(5);

struct Written {
  std::vector<int16_t> samples;
  uintptr_t token;
};

std::mutex mutex;
std::condition_variable changed;
std::vector<std::string> calls;
std::deque<Written> outstanding;
std::deque<Written> dropped;  // dropped by stop, their completions not handed out
std::vector<int16_t> heard;
std::vector<int16_t> written;
int writes = 0;
int channel_count = 1;
bool failing = false;
void (*done)(uintptr_t) = nullptr;

void record(const std::string& call) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  changed.notify_all();
}

int hand_open(int32_t rate, int32_t channels, void (*heard_callback)(uintptr_t)) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = heard_callback;
    channel_count = channels;
  }
  record("open " + std::to_string(rate) + " " + std::to_string(channels));
  return 0;
}

int hand_write(const int16_t* samples, int32_t frames, uintptr_t token) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (failing) return -1;
    Written w{std::vector<int16_t>(samples, samples + size_t(frames) * channel_count), token};
    written.insert(written.end(), w.samples.begin(), w.samples.end());
    outstanding.push_back(std::move(w));
    writes++;
  }
  changed.notify_all();
  return 0;
}

void hand_pause() { record("pause"); }
void hand_resume() { record("resume"); }
void hand_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (Written& w : outstanding) dropped.push_back(std::move(w));
    outstanding.clear();
  }
  record("stop");
}
void hand_close() { record("close"); }
const char* hand_error() { return "the test device refused"; }

template <typename Ready>
bool wait_until(Ready ready) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, LIMIT, ready);
}

}  // namespace

const MediaDevice hand_media_device = {
    .open = hand_open,
    .write = hand_write,
    .pause = hand_pause,
    .resume = hand_resume,
    .stop = hand_stop,
    .close = hand_close,
    .error_text = hand_error,
};

void reset_hand_device() {
  std::lock_guard<std::mutex> lock(mutex);
  calls.clear();
  outstanding.clear();
  dropped.clear();
  heard.clear();
  written.clear();
  writes = 0;
  failing = false;
  done = nullptr;
}

std::vector<std::string> hand_device_calls() {
  std::lock_guard<std::mutex> lock(mutex);
  return calls;
}

int hand_device_writes() {
  std::lock_guard<std::mutex> lock(mutex);
  return writes;
}

int hand_device_outstanding() {
  std::lock_guard<std::mutex> lock(mutex);
  return int(outstanding.size());
}

std::vector<int16_t> hand_device_heard() {
  std::lock_guard<std::mutex> lock(mutex);
  return heard;
}

std::vector<int16_t> hand_device_written() {
  std::lock_guard<std::mutex> lock(mutex);
  return written;
}

void hand_device_fail_writes(bool fail) {
  std::lock_guard<std::mutex> lock(mutex);
  failing = fail;
}

bool wait_for_writes(int count) {
  return wait_until([count] { return writes >= count; });
}

bool wait_for_call(const std::string& call) {
  return wait_until([&call] {
    for (const std::string& c : calls)
      if (c == call) return true;
    return false;
  });
}

void hear_buffers(int count) {
  for (int i = 0; i < count; i++) {
    uintptr_t token = 0;
    void (*callback)(uintptr_t) = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (outstanding.empty()) return;
      token = outstanding.front().token;
      heard.insert(heard.end(), outstanding.front().samples.begin(),
                   outstanding.front().samples.end());
      outstanding.pop_front();
      callback = done;
    }
    callback(token);  // as the device's own thread would, without the double's lock
  }
}

void hear_dropped_late() {
  std::deque<Written> late;
  void (*callback)(uintptr_t) = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    late.swap(dropped);
    callback = done;
  }
  for (const Written& w : late) callback(w.token);
}

int16_t ramp_sample(int64_t frame, int channel) {
  return int16_t(frame % 20000 - 10000 + channel * 7);
}

bool write_ramp_file(const std::string& path, int rate, int channels, int64_t frames,
                     int format) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return false;
  std::vector<int16_t> data(size_t(frames) * channels);
  for (int64_t f = 0; f < frames; f++)
    for (int c = 0; c < channels; c++) data[size_t(f) * channels + c] = ramp_sample(f, c);
  const bool complete = sf_writef_short(file, data.data(), frames) == frames;
  sf_close(file);
  return complete;
}

bool wait_for_queued(QueueMessage* out) {
  auto waiter = std::async(std::launch::async, [] { queue_wait(); });
  if (waiter.wait_for(LIMIT) == std::future_status::timeout) {
    queue_close();  // releases the waiter; the fixture reopens the queue
    return false;
  }
  return queue_peek(out) == 1;
}
