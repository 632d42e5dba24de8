// The sound device output mode: a ring of device buffers kept filled ahead of
// the device, with the player thread's priority raised while it runs low.
#include "output/output_internal.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/message.h"

DeviceOutputState device_state;
std::atomic<AudioDevice*> output_device{nullptr};
std::atomic<uint32_t> device_underruns{0};

namespace {

DeviceOutputState& s = device_state;

void report_device_error(int code) {
  message(s.messages, MSG_ERROR, LVL_NORMAL, "Sound device error: %s", audio_error_text(code));
}

// A device that would not open: its name, and where the system's text alone
// says nothing of the cause (a missing device file), the likely one.
void report_open_error(const char* name, int code) {
  const bool missing = code == -ENOENT;
  message(s.messages, MSG_ERROR, LVL_NORMAL, "Sound device error: %s: %s%s", name, audio_error_text(code),
          missing ? " (no sound server or card?)" : "");
}

// A device that went away is reported once, by the player thread.
void report_lost_device() {
  int code = s.device_error.exchange(0);
  if (code != 0) report_device_error(code);
}

int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// While the device is lost (it gives every buffer back at once), the player
// keeps to the song's pace, one block's time per write, so that a device back
// within DEVICE_LOSS_LIMIT_MS goes on where the song is. Past the limit the
// write fails as a file's would: the player stops and the program ends with
// status 2 (the error itself was reported when the device went away).
void wait_out_lost_device(OutputMode* mode, int32_t frames) {
  if (!s.lost.load()) {
    s.lost_since_ms = -1;
    return;
  }
  const int64_t now = steady_ms();
  if (s.lost_since_ms < 0) s.lost_since_ms = now;
  if (now - s.lost_since_ms >= DEVICE_LOSS_LIMIT_MS) {
    if (mode->write_error == 0) mode->write_error = EIO;
    return;
  }
  event_reset(s.buffer_event);
  event_wait(s.buffer_event, int(int64_t(frames) * 1000 / mode->sample_rate));
}

void raise_player() {
  if (s.priority_raised.exchange(1) == 0) change_thread_priority(s.player_thread, DEVICE_PRIORITY_BOOST);
}

void lower_player() {
  if (s.priority_raised.exchange(0) == 1)
    change_thread_priority(s.player_thread, -DEVICE_PRIORITY_BOOST);
}

void wake_waiter() {
  s.writer_waiting.store(0);
  event_post(s.buffer_event);
}

void close_device_only(AudioDevice* device) {
  int err = audio_close(device);
  if (err != 0) report_device_error(err);
}

// Keeps what the device plays: 16-bit signed or 8-bit unsigned, never mu-law
// or byte-swapped.
int32_t device_format(int32_t format) {
  format &= ~(FMT_ULAW | FMT_BYTESWAP);
  return (format & FMT_16BIT) ? format | FMT_SIGNED : format & ~FMT_SIGNED;
}

void clear_state() {
  s.device = nullptr;
  std::memset(s.ring, 0, sizeof s.ring);
  s.ring_size = s.low_mark = s.high_mark = s.next_buffer = s.started = 0;
  s.queued.store(0);
  s.writer_waiting.store(0);
  s.draining.store(0);
  s.priority_raised.store(0);
  s.dynamic_priority.store(0);
  s.device_error.store(0);
  s.lost.store(0);
  s.lost_since_ms = -1;
  s.buffer_event = nullptr;
  s.player_thread = 0;
}

int device_open(OutputMode* self) {
  OutputMode& mode = *self;
  if (mode.buffer_fragments < DEVICE_MIN_BUFFERS) mode.buffer_fragments = DEVICE_MIN_BUFFERS;
  const char* name = mode.file_name && mode.file_name[0] ? mode.file_name : DEVICE_DEFAULT_NAME;

  // The writer's wake-up is made first: without it no buffer could be waited for.
  s.messages = mode.messages;
  EventSem* buffer_event = event_create(1);
  if (!buffer_event) {
    message(s.messages, MSG_ERROR, LVL_NORMAL, "Sound device error: %s", std::strerror(ENOMEM));
    return -1;
  }
  AudioDevice* device = nullptr;
  int err = audio_open(name, &device);
  if (err != 0) {
    report_open_error(name, err);
    event_close(buffer_event);
    return -1;
  }
  mode.format = device_format(mode.format);
  const AudioFormat format = {(mode.format & FMT_16BIT) ? 16 : 8, mode.sample_rate,
                              (mode.format & FMT_MONO) ? 1 : 2, mode.period_frames};
  if ((err = audio_setup(device, &format, device_buffer_event, nullptr)) != 0) {
    report_open_error(name, err);
    close_device_only(device);
    event_close(buffer_event);
    return -1;
  }

  const int n = mode.buffer_fragments;
  if (n <= DEVICE_NO_PRIORITY_BUFFERS) {
    mode.dynamic_priority = 0;
  } else {
    s.low_mark = n / 4;
    s.high_mark = n / 2;
  }
  const uint32_t size = uint32_t(AUDIO_BLOCK_FRAMES * format.channels * format.bits / 8);
  if ((err = audio_allocate(device, s.ring, n, size)) != 0) {
    report_open_error(name, err);
    close_device_only(device);
    event_close(buffer_event);
    return -1;
  }
  s.ring_size = n;
  s.next_buffer = 0;
  s.started = 0;
  s.queued.store(0);
  s.lost.store(0);
  s.lost_since_ms = -1;
  s.dynamic_priority.store(mode.dynamic_priority);
  s.buffer_event = buffer_event;
  s.player_thread = current_thread_id();
  s.device = device;
  output_device.store(device);
  return 0;
}

// Waits until the device holds fewer than n - 1 buffers, so that the place
// to fill next is never one that it is playing.
void wait_for_room() {
  if (s.queued.load() < s.ring_size - 1) return;
  // Reset before asking for a post: a post that comes in between is kept.
  event_reset(s.buffer_event);
  s.writer_waiting.store(1);
  if (s.queued.load() >= s.ring_size - 1) event_wait(s.buffer_event, EVENT_WAIT_FOREVER);
  s.writer_waiting.store(0);
}

void device_write_samples(OutputMode* mode, int32_t* samples, int32_t frames) {
  if (!s.device || mode->write_error != 0) return;
  report_lost_device();
  wait_out_lost_device(mode, frames);
  if (mode->write_error != 0) return;
  if (!s.started) s.queued.store(0);
  wait_for_room();
  if (s.queued.load() > s.high_mark) lower_player();

  const int32_t format = mode->format;
  AudioBuffer& buffer = s.ring[s.next_buffer];
  const int32_t count = values_in_frames(format, frames);
  choose_converter(format)(samples, count, buffer.data);
  buffer.length = uint32_t(count * bytes_per_value(format));

  // Counted before it is handed over, so that its completion never finds it uncounted.
  s.queued.fetch_add(1);
  int err = audio_write(s.device, &buffer);
  if (err != 0) {
    s.queued.fetch_sub(1);
    report_device_error(err);
    return;
  }
  s.next_buffer = (s.next_buffer + 1) % s.ring_size;
  s.started = 1;
}

// A pause halts the device's queue, so time spent paused is not held against
// the drain's limit.
bool drained_in_time() {
  while (event_wait(s.buffer_event, DEVICE_DRAIN_TIMEOUT_MS) == EVENT_TIMED_OUT) {
    if (!s.paused.load()) return false;
  }
  return true;
}

void device_drain(OutputMode*) {
  if (!s.device) return;
  event_reset(s.buffer_event);
  s.draining.store(1);
  int timed_out = 0;
  if (s.queued.load() == 0) {
    event_post(s.buffer_event);
  } else if (!drained_in_time()) {
    message(s.messages, MSG_WARNING, LVL_NORMAL, "Output Flush timed out");
    timed_out = 1;
  }
  s.draining.store(0);
  // The buffers still queued after a time-out are still the device's: the
  // next run goes on counting them rather than refilling them while they play.
  s.started = timed_out;
  lower_player();
  report_lost_device();
}

void device_discard(OutputMode*) {
  if (!s.device) return;
  audio_stop(s.device);  // nothing dropped is reported after it returns
  s.started = 0;
  lower_player();
}

void device_close(OutputMode*) {
  if (!s.device) return;
  AudioDevice* device = s.device;
  output_device.store(nullptr);
  // Stopped first, so that no buffer is freed while the device still plays it
  // and the callback no longer touches the buffer event once it is closed.
  audio_stop(device);
  int err = audio_free_buffers(device, s.ring, s.ring_size);
  if (err != 0) report_device_error(err);
  close_device_only(device);
  event_close(s.buffer_event);
  lower_player();
  clear_state();
}

// Called from the thread that pauses (the control panel's window thread):
// the device is reached through its published pointer, never the ring.
void device_pause(OutputMode*) {
  s.paused.store(1);
  if (AudioDevice* device = output_device.load()) audio_pause(device);
}

void device_resume(OutputMode*) {
  if (AudioDevice* device = output_device.load()) audio_resume(device);
  s.paused.store(0);
}

uint32_t device_position(OutputMode*) { return s.heard_bytes.load(); }

constexpr OutputMode start_values = {
    .sample_rate = DEFAULT_SAMPLE_RATE,
    .format = DEFAULT_FORMAT,
    .handle = -1,
    .buffer_fragments = 40,
    .dynamic_priority = 1,
    .description = "ALSA sound device",
    .letter = 'd',
    .file_name = "",
    .open = device_open,
    .close = device_close,
    .write_samples = device_write_samples,
    .drain = device_drain,
    .discard = device_discard,
    .period_frames = 0,
    .pause = device_pause,
    .resume = device_resume,
    .position = device_position,
};

}  // namespace

int device_buffer_event(int status, AudioBuffer* buffer, int flags, void*) {
  const int dynamic = s.dynamic_priority.load();
  if (flags & AUDIO_STREAM_ERROR) {
    if (status == AUDIO_RAN_DRY) {
      if (s.draining.load()) {
        wake_waiter();
      } else {
        device_underruns.fetch_add(1);
        if (dynamic) raise_player();
      }
    } else if (status < 0) {
      int none = 0;
      s.device_error.compare_exchange_strong(none, status);
      s.lost.store(1);
    }
  }
  if ((flags & AUDIO_WRITE_COMPLETE) && buffer) {
    if (status == AUDIO_OK) s.lost.store(0);  // played: the device is back
    s.heard_bytes.fetch_add(buffer->length);
    const int now_queued = s.queued.fetch_sub(1) - 1;
    if (now_queued < s.low_mark && !s.draining.load() && dynamic) raise_player();
    if (s.writer_waiting.load() || (s.draining.load() && now_queued == 0)) wake_waiter();
  }
  return 0;
}

OutputMode device_output = start_values;

// Before the first write since opening, draining or discarding, the count of
// queued buffers is not yet the writer's: that write never waits.
void device_wait_for_room(const OutputMode* mode) {
  if (s.device && s.started && mode->write_error == 0) wait_for_room();
}

void reset_device_output() {
  if (device_state.device) device_output.close(&device_output);
  device_output = start_values;
  clear_state();
  s.paused.store(0);
}
