// The media player: libsndfile decodes, a feeder thread keeps up to
// MEDIA_BUFFER_COUNT buffers queued on the device, and the device's
// completions advance the position.
//
// Locks: op_mutex serialises the device calls and the file reads; state_mutex
// guards the play state and is the only lock a completion takes. op_mutex is
// always taken first, and no device call is made with state_mutex held.
#include "platform/media_player.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/player_queue.h"

const MediaDevice* media_device = &sound_media_device;

namespace {

enum class Mode { STOPPED, PLAYING, PAUSED };

constexpr int SLOT_BITS = 4;  // a buffer's token: run number << SLOT_BITS | slot
static_assert(MEDIA_BUFFER_COUNT <= 1 << SLOT_BITS);

std::mutex op_mutex;
std::mutex state_mutex;
std::condition_variable state_changed;

// Owned by the player thread between open and close; read under op_mutex.
SNDFILE* file = nullptr;
SF_INFO info;
const MediaDevice* device = nullptr;  // the device opened with the file
std::vector<int16_t> samples;         // MEDIA_BUFFER_COUNT buffers
std::thread feeder;
char error_text[160];
uint32_t length_units = 0;

// Guarded by state_mutex.
Mode mode = Mode::STOPPED;
uint32_t run = 0;            // changes whenever queued audio is dropped
int queued = 0;              // buffers of this run on the device
int next_slot = 0;
int32_t slot_frames[MEDIA_BUFFER_COUNT];
bool end_of_file = false;    // the file has been read to its end in this run
int64_t run_start = 0;       // frame where this run began
int64_t heard_in_run = 0;    // frames of this run the device has played
int notify_parameter = 0;
bool quitting = false;

std::atomic<uint32_t> position_units{0};
std::atomic<float> gain{1.0f};

// The panel's volume: the same factor of the default amplification that the
// synthesizer's songs get.
void scale_samples(int16_t* data, size_t count, float factor) {
  for (size_t i = 0; i < count; i++)
    data[i] = int16_t(std::clamp(std::lround(data[i] * factor), -32768L, 32767L));
}

uint32_t frames_to_units(int64_t frames) {
  return info.samplerate > 0 ? uint32_t(uint64_t(frames) * MEDIA_UNITS_PER_SECOND /
                                        uint64_t(info.samplerate))
                             : 0;
}

int64_t units_to_frames(uint32_t units) {
  return int64_t(uint64_t(units) * uint64_t(info.samplerate) / MEDIA_UNITS_PER_SECOND);
}

uintptr_t make_token(uint32_t of_run, int slot) { return uintptr_t(of_run) << SLOT_BITS | slot; }

// The device's completion: one buffer of the current run has been heard.
void buffer_heard(uintptr_t token) {
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (uint32_t(token >> SLOT_BITS) != run || queued == 0) return;  // dropped earlier
    queued--;
    heard_in_run += slot_frames[token & ((1 << SLOT_BITS) - 1)];
    position_units = frames_to_units(run_start + heard_in_run);
  }
  state_changed.notify_all();
}

// Called with state_mutex held.
bool feeder_has_work() {
  if (mode != Mode::PLAYING) return false;
  return end_of_file ? queued == 0 : queued < MEDIA_BUFFER_COUNT;
}

int stop_at(int64_t frame);
int64_t heard_frame();

void post_notice(int user_parameter, int code) {
  queue_post(MEDIA_NOTIFY_MESSAGE, intptr_t(user_parameter) << 16 | code, 0);
}

// One step of the feeder, with op_mutex held: queue a buffer, note the end of
// the file, or announce that everything queued has been heard.
void feed_once() {
  int slot = 0;
  uint32_t this_run = 0;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (!feeder_has_work()) return;
    if (end_of_file) {
      mode = Mode::STOPPED;
      post_notice(notify_parameter, MEDIA_NOTIFY_SUCCESSFUL);
      return;
    }
    slot = next_slot;
    this_run = run;
  }
  int16_t* data = samples.data() + size_t(slot) * MEDIA_BUFFER_FRAMES * size_t(info.channels);
  const sf_count_t got = sf_readf_short(file, data, MEDIA_BUFFER_FRAMES);
  const float factor = gain.load(std::memory_order_relaxed);
  if (got > 0 && factor != 1.0f) scale_samples(data, size_t(got) * size_t(info.channels), factor);
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (got <= 0) {
      end_of_file = true;
      return;
    }
    slot_frames[slot] = int32_t(got);
    queued++;  // before the write: its completion may come at once
    next_slot = (slot + 1) % MEDIA_BUFFER_COUNT;
  }
  if (device->write(data, int32_t(got), make_token(this_run, slot)) == 0) return;
  std::snprintf(error_text, sizeof error_text, "%s", device->error_text());
  int parameter = 0;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    parameter = notify_parameter;
  }
  stop_at(heard_frame());
  post_notice(parameter, MEDIA_NOTIFY_ERROR);
}

void feeder_main() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(state_mutex);
      state_changed.wait(lock, [] { return quitting || feeder_has_work(); });
      if (quitting) return;
    }
    std::lock_guard<std::mutex> op(op_mutex);
    feed_once();
  }
}

// With op_mutex held: drops what is queued and leaves the play stopped at
// frame, the file positioned to read it next.
int stop_at(int64_t frame) {
  device->stop();
  frame = std::clamp<int64_t>(frame, 0, info.frames);
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    mode = Mode::STOPPED;
    run++;
    queued = 0;
    end_of_file = false;
    run_start = frame;
    heard_in_run = 0;
    position_units = frames_to_units(frame);
  }
  if (sf_seek(file, frame, SEEK_SET) < 0) {
    std::snprintf(error_text, sizeof error_text, "%s", sf_strerror(file));
    return -1;
  }
  return 0;
}

int64_t heard_frame() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return run_start + heard_in_run;
}

void reset_play_state() {
  std::lock_guard<std::mutex> lock(state_mutex);
  mode = Mode::STOPPED;
  run++;
  queued = 0;
  next_slot = 0;
  end_of_file = false;
  run_start = 0;
  heard_in_run = 0;
  quitting = false;
  position_units = 0;
}

}  // namespace

int media_open(const char* file_name) {
  media_close();
  info = SF_INFO{};
  file = sf_open(file_name, SFM_READ, &info);
  if (!file) {
    std::snprintf(error_text, sizeof error_text, "%s", sf_strerror(nullptr));
    return -1;
  }
  device = media_device;
  if (info.samplerate <= 0 || info.channels <= 0 ||
      device->open(info.samplerate, info.channels, buffer_heard) < 0) {
    std::snprintf(error_text, sizeof error_text, "%s",
                  info.samplerate <= 0 || info.channels <= 0 ? "no sound in the file"
                                                             : device->error_text());
    sf_close(file);
    file = nullptr;
    return -1;
  }
  samples.assign(size_t(MEDIA_BUFFER_COUNT) * MEDIA_BUFFER_FRAMES * size_t(info.channels), 0);
  length_units = frames_to_units(info.frames);
  reset_play_state();
  feeder = std::thread(feeder_main);
  return 0;
}

const char* media_error_text() { return error_text; }

uint32_t media_length() { return file ? length_units : 0; }

uint32_t media_position() { return position_units; }

int media_play(int user_parameter) {
  if (!file) return -1;
  std::lock_guard<std::mutex> op(op_mutex);
  Mode was = Mode::STOPPED;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    was = mode;
    notify_parameter = user_parameter;
    if (was == Mode::STOPPED) {
      run_start += heard_in_run;
      heard_in_run = 0;
      mode = Mode::PLAYING;
    }
  }
  if (was == Mode::PAUSED) {
    device->resume();
    std::lock_guard<std::mutex> lock(state_mutex);
    mode = Mode::PLAYING;
  }
  state_changed.notify_all();
  return 0;
}

int media_pause() {
  if (!file) return -1;
  std::lock_guard<std::mutex> op(op_mutex);
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (mode != Mode::PLAYING) return 0;
    mode = Mode::PAUSED;
  }
  device->pause();
  return 0;
}

int media_seek(uint32_t position) {
  if (!file) return -1;
  std::lock_guard<std::mutex> op(op_mutex);
  return stop_at(units_to_frames(std::min(position, length_units)));
}

int media_seek_to_start() { return media_seek(0); }

int media_stop() {
  if (!file) return -1;
  std::lock_guard<std::mutex> op(op_mutex);
  return stop_at(heard_frame());
}

void media_close() {
  if (!file) return;
  media_stop();
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    quitting = true;
  }
  state_changed.notify_all();
  feeder.join();
  device->close();
  sf_close(file);
  file = nullptr;
  samples.clear();
  length_units = 0;
  reset_play_state();
}

void media_set_gain(float factor) { gain.store(factor, std::memory_order_relaxed); }
