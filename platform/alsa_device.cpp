// The audio device over ALSA: a feeder thread per device writes the queued
// buffers with blocking snd_pcm_writei and reports each one once the played
// position (frames written less snd_pcm_delay) has passed its last frame.
//
// What ALSA does not give as such, and how it stands in:
// - Shared use: a device opened through "default" goes through the sound
//   server, which mixes us with other programs. ALSA tells nobody that another
//   program "took" a device; what we report as losing use is the stream
//   failing (the sound server went away), and as gaining use a successful
//   reopen of the same name with the same set-up, tried twice a second.
// - While the device is lost, queued and newly written buffers are reported
//   finished at once (their status is the error), so that a writer waiting for
//   room never hangs on a device that will not play.
// - Pause: snd_pcm_pause where the hardware can pause; elsewhere the stream is
//   dropped and what it had not played is written again on resume.
// - Running dry: ALSA's underrun (-EPIPE, or the XRUN state) is recovered with
//   snd_pcm_prepare and reported with AUDIO_STREAM_ERROR and AUDIO_RAN_DRY.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

#include "platform/clock.h"
#include "platform/platform.h"

int alsa_pause_by_dropping = 0;

namespace {

constexpr uint32_t ENTRY_SLOTS = 128;  // buffers outstanding at once, more than AUDIO_MAX_BUFFERS
// ALSA's own buffer, in device buffers: it sets the sound server's latency
// (the start-up delay) and how long the feeder may be late without a gap.
constexpr int PERIODS_IN_BUFFER = 3;
constexpr int FEEDER_NICE_BOOST = 10;  // the same 10 nice levels as a +30 raise
constexpr int REOPEN_INTERVAL_MS = 500;
constexpr int64_t LONGEST_IDLE_WAIT_US = 50000;  // a look at the played position at least this often
constexpr int64_t SHORTEST_IDLE_WAIT_US = 200;    // and at most this often while a buffer is due
static_assert(ENTRY_SLOTS > AUDIO_MAX_BUFFERS && (ENTRY_SLOTS & (ENTRY_SLOTS - 1)) == 0);

enum Request { REQ_NONE, REQ_STOP, REQ_PAUSE, REQ_RESUME, REQ_QUIT };

struct Entry {
  AudioBuffer* buffer;
  uint64_t end_frame;  // written_frames after its last frame (once fully written)
};

struct AlsaDevice {
  AudioDevice header;  // first: the generic calls find the table through it
  char name[256];
  snd_pcm_t* pcm = nullptr;
  AudioFormat format = {};
  int frame_bytes = 0;
  bool can_pause = false;
  AudioEventCallback callback = nullptr;
  void* context = nullptr;
  std::atomic<AudioUseListener> listener{nullptr};
  std::atomic<void*> listener_context{nullptr};

  // Buffers written and not yet taken by the feeder (one writer, one reader).
  AudioBuffer* submitted[ENTRY_SLOTS] = {};
  std::atomic<uint32_t> submit_head{0};  // advanced by the writer
  std::atomic<uint32_t> submit_tail{0};  // advanced by the feeder
  std::atomic<uint32_t> released{0};     // buffers the feeder has reported or dropped
  std::atomic<int> feeder_sleeping{0};
  int wake_fd = -1;

  // Requests from other threads, one at a time. The feeder never takes the lock.
  std::mutex request_lock;
  std::atomic<int> request{REQ_NONE};
  std::atomic<int> request_result{0};
  EventSem* request_done = nullptr;
  std::thread feeder;

  // The feeder's own state. Indices grow without end; slots are index % ENTRY_SLOTS.
  Entry entries[ENTRY_SLOTS] = {};
  uint32_t complete_index = 0;  // oldest buffer not yet reported
  uint32_t write_index = 0;     // buffer being written
  uint32_t end_index = 0;       // one past the newest buffer taken
  uint32_t write_offset = 0;    // bytes of the buffer at write_index already written
  uint64_t written_frames = 0;  // frames handed to ALSA since the stream was last prepared
  bool running = false;         // data went in since then: the stream may be playing
  timespec running_since = {};  // when the first data went in
  bool paused = false;
  bool hardware_paused = false;
  bool lost = false;
  int lost_error = 0;
  timespec next_reopen = {};
};

AlsaDevice* alsa(AudioDevice* device) { return reinterpret_cast<AlsaDevice*>(device); }
Entry& entry_at(AlsaDevice* d, uint32_t index) { return d->entries[index % ENTRY_SLOTS]; }
uint32_t frames_in(const AlsaDevice* d, const AudioBuffer* buffer) {
  return buffer->length / uint32_t(d->frame_bytes);
}

// The stream was (or is about to be) prepared: counting starts again.
void new_epoch(AlsaDevice* d) {
  d->written_frames = 0;
  d->running = false;
}

void note_data_went_in(AlsaDevice* d) {
  if (d->running) return;
  d->running = true;
  clock_gettime(CLOCK_MONOTONIC, &d->running_since);
}

// Frames that can have been played since the first data went in: the sound
// server's delay is not known at once when a stream starts, and without this
// bound written - delay would report buffers played that were not.
int64_t frames_since_running(const AlsaDevice* d) {
  if (!d->running) return 0;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ns = int64_t(now.tv_sec - d->running_since.tv_sec) * 1000000000LL +
                     (now.tv_nsec - d->running_since.tv_nsec);
  return ns / 1000 * d->format.rate / 1000000;
}

// ---- Set-up ----

int configure_pcm(AlsaDevice* d) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_t* pcm = d->pcm;
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err < 0) return err;
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return err;
  const snd_pcm_format_t sample_format = d->format.bits == 16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_U8;
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, sample_format)) < 0) return err;
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, unsigned(d->format.channels))) < 0) return err;
  if ((err = snd_pcm_hw_params_set_rate(pcm, hw, unsigned(d->format.rate), 0)) < 0) return err;
  snd_pcm_uframes_t period = d->format.period > 0 ? snd_pcm_uframes_t(d->format.period) : AUDIO_BLOCK_FRAMES;
  if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0) return err;
  snd_pcm_uframes_t size = period * PERIODS_IN_BUFFER;
  if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &size)) < 0) return err;
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return err;
  d->can_pause = snd_pcm_hw_params_can_pause(hw) != 0 && !alsa_pause_by_dropping;

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0) return err;
  // Start with the first buffer rather than when ALSA's buffer is full.
  if ((err = snd_pcm_sw_params_set_start_threshold(pcm, sw, period)) < 0) return err;
  if ((err = snd_pcm_sw_params_set_avail_min(pcm, sw, period)) < 0) return err;
  return snd_pcm_sw_params(pcm, sw);
}

// Raises the calling thread by FEEDER_NICE_BOOST for its life, where the
// system allows it, and puts it back after.
class NiceBoost {
 public:
  NiceBoost() : self_(id_t(current_thread_id())) {
    errno = 0;
    before_ = getpriority(PRIO_PROCESS, self_);
    valid_ = errno == 0;
    if (valid_) setpriority(PRIO_PROCESS, self_, before_ - FEEDER_NICE_BOOST);
  }
  ~NiceBoost() {
    if (valid_) setpriority(PRIO_PROCESS, self_, before_);
  }
  NiceBoost(const NiceBoost&) = delete;
  NiceBoost& operator=(const NiceBoost&) = delete;

 private:
  id_t self_;
  int before_ = 0;
  bool valid_ = false;
};

int open_pcm(AlsaDevice* d) {
  // A sound server's client library starts its own thread here, which takes
  // the nice value of ours: raised like the feeder, it keeps the server fed
  // on a busy machine.
  NiceBoost boost;
  int err = snd_pcm_open(&d->pcm, d->name, SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) d->pcm = nullptr;
  return err;
}

void close_pcm(AlsaDevice* d) {
  if (d->pcm) snd_pcm_close(d->pcm);
  d->pcm = nullptr;
}

// ---- Reports ----

void report(AlsaDevice* d, int status, AudioBuffer* buffer, int flags) {
  if (d->callback) d->callback(status, buffer, flags, d->context);
}

void tell_listener(AlsaDevice* d, int gained) {
  AudioUseListener listener = d->listener.load();
  if (listener) listener(&d->header, gained, d->listener_context.load());
}

void report_completed(AlsaDevice* d, int status) {
  AudioBuffer* buffer = entry_at(d, d->complete_index).buffer;
  d->complete_index++;
  d->released.fetch_add(1);
  report(d, status, buffer, AUDIO_WRITE_COMPLETE);
}

// Forgets every buffer taken, reporting none of them.
void forget_all(AlsaDevice* d) {
  d->released.fetch_add(d->end_index - d->complete_index);
  d->complete_index = d->write_index = d->end_index;
  d->write_offset = 0;
}

void take_submissions(AlsaDevice* d) {
  uint32_t tail = d->submit_tail.load();
  const uint32_t head = d->submit_head.load();
  for (; tail != head; tail++) entry_at(d, d->end_index++) = {d->submitted[tail % ENTRY_SLOTS], 0};
  d->submit_tail.store(tail);
}

// ---- Losing and regaining the device ----

void lose_device(AlsaDevice* d, int err) {
  if (d->lost) return;
  d->lost = true;
  d->lost_error = err;
  d->next_reopen = deadline_after(REOPEN_INTERVAL_MS);
  report(d, err, nullptr, AUDIO_STREAM_ERROR);
  tell_listener(d, 0);
}

// While lost, every buffer is given back at once, as if played into nothing.
void give_back_all(AlsaDevice* d) {
  while (d->complete_index != d->end_index) report_completed(d, d->lost_error);
  d->write_index = d->end_index;
  d->write_offset = 0;
  new_epoch(d);
}

void try_reopen(AlsaDevice* d) {
  if (!deadline_passed(d->next_reopen)) return;
  close_pcm(d);
  if (open_pcm(d) == 0 && configure_pcm(d) == 0) {
    d->lost = false;
    d->paused = d->hardware_paused = false;
    tell_listener(d, 1);
    return;
  }
  close_pcm(d);
  d->next_reopen = deadline_after(REOPEN_INTERVAL_MS);
}

// ---- Playing ----

// The stream ran out of data: all that was written has been played.
void recover_from_running_dry(AlsaDevice* d) {
  while (d->complete_index != d->write_index) report_completed(d, AUDIO_OK);
  int err = snd_pcm_prepare(d->pcm);
  new_epoch(d);
  if (err < 0) {
    lose_device(d, err);
    return;
  }
  report(d, AUDIO_RAN_DRY, nullptr, AUDIO_STREAM_ERROR);
}

// Frames the device has really played since the stream was prepared.
// Returns -1 when the stream ran dry or failed (already dealt with).
int64_t played_frames(AlsaDevice* d) {
  switch (snd_pcm_state(d->pcm)) {
    case SND_PCM_STATE_PREPARED:
      return 0;
    case SND_PCM_STATE_XRUN:
      recover_from_running_dry(d);
      return -1;
    case SND_PCM_STATE_DISCONNECTED:
      lose_device(d, -ENODEV);
      return -1;
    default:
      break;
  }
  snd_pcm_sframes_t delay = 0;
  int err = snd_pcm_delay(d->pcm, &delay);
  if (err == -EPIPE) {
    recover_from_running_dry(d);
    return -1;
  }
  if (err < 0) return 0;  // not known now: look again later
  if (delay < 0) delay = 0;
  const int64_t played = int64_t(d->written_frames) - int64_t(delay);
  const int64_t bound = frames_since_running(d);
  return played < bound ? played : bound;
}

void report_played(AlsaDevice* d) {
  if (d->lost || d->complete_index == d->write_index) return;
  int64_t played = played_frames(d);
  if (played < 0) return;
  while (d->complete_index != d->write_index &&
         int64_t(entry_at(d, d->complete_index).end_frame) <= played)
    report_completed(d, AUDIO_OK);
}

void write_next(AlsaDevice* d) {
  Entry& entry = entry_at(d, d->write_index);
  const AudioBuffer* buffer = entry.buffer;
  const uint32_t left = (buffer->length - d->write_offset) / uint32_t(d->frame_bytes);
  if (left > 0) {
    snd_pcm_sframes_t done =
        snd_pcm_writei(d->pcm, static_cast<const char*>(buffer->data) + d->write_offset, left);
    if (done == -EPIPE) {
      recover_from_running_dry(d);
      return;
    }
    if (done == -ESTRPIPE) {
      while ((done = snd_pcm_resume(d->pcm)) == -EAGAIN) usleep(10000);
      if (done < 0) snd_pcm_prepare(d->pcm);
      return;
    }
    if (done == -EINTR || done == -EAGAIN) return;
    if (done < 0) {
      lose_device(d, int(done));
      return;
    }
    if (done > 0) note_data_went_in(d);
    d->write_offset += uint32_t(done) * uint32_t(d->frame_bytes);
    d->written_frames += uint64_t(done);
    if (uint32_t(done) < left) return;
  }
  entry.end_frame = d->written_frames;
  d->write_index++;
  d->write_offset = 0;
}

// A stream holding less than its start threshold never starts by itself.
void start_if_held(AlsaDevice* d) {
  if (d->written_frames > 0 && snd_pcm_state(d->pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(d->pcm);
}

// Microseconds until the oldest written buffer should have been played; -1
// when none waits. To the microsecond: with live playing's short periods a
// completion reported up to a millisecond late leaves the writer a third of a
// period less to refill the device in (it ran dry twice as often).
int64_t wait_for_next_completion(AlsaDevice* d) {
  if (d->paused || d->complete_index == d->write_index) return -1;
  int64_t played = played_frames(d);
  if (played < 0) return 0;
  const int64_t frames_left = int64_t(entry_at(d, d->complete_index).end_frame) - played;
  const int64_t us = frames_left * 1000000 / d->format.rate;
  return us < SHORTEST_IDLE_WAIT_US ? SHORTEST_IDLE_WAIT_US : us > LONGEST_IDLE_WAIT_US ? LONGEST_IDLE_WAIT_US : us;
}

bool work_pending(AlsaDevice* d) {
  return d->request.load() != REQ_NONE || d->submit_tail.load() != d->submit_head.load();
}

// Sleeps until woken or timeout_us have passed (-1: until woken).
void idle_wait(AlsaDevice* d, int64_t timeout_us) {
  d->feeder_sleeping.store(1);
  if (!work_pending(d)) {
    pollfd wake = {d->wake_fd, POLLIN, 0};
    const timespec timeout = {time_t(timeout_us / 1000000), long(timeout_us % 1000000) * 1000};
    ppoll(&wake, 1, timeout_us < 0 ? nullptr : &timeout, nullptr);
    uint64_t count;
    while (read(d->wake_fd, &count, sizeof count) == ssize_t(sizeof count)) {
    }
  }
  d->feeder_sleeping.store(0);
}

void wake_feeder(AlsaDevice* d) {
  const uint64_t one = 1;
  ssize_t ignored = write(d->wake_fd, &one, sizeof one);
  (void)ignored;
}

// ---- Requests ----

int stop_playing(AlsaDevice* d) {
  take_submissions(d);
  forget_all(d);
  new_epoch(d);
  d->paused = d->hardware_paused = false;
  if (d->lost || !d->pcm) return 0;
  snd_pcm_drop(d->pcm);
  return snd_pcm_prepare(d->pcm);
}

// Without a hardware pause: drop the stream and write again, on resume, all
// that it had not played, from the first frame not heard.
void pause_by_dropping(AlsaDevice* d) {
  report_played(d);
  int64_t played = played_frames(d);
  if (played < 0) played = 0;
  snd_pcm_drop(d->pcm);
  if (d->complete_index != d->end_index) {
    Entry& first = entry_at(d, d->complete_index);
    const uint32_t frames = frames_in(d, first.buffer);
    const int64_t start = d->complete_index != d->write_index
                              ? int64_t(first.end_frame) - frames
                              : int64_t(d->written_frames) - d->write_offset / uint32_t(d->frame_bytes);
    int64_t heard = played - start;
    heard = heard < 0 ? 0 : heard > frames ? frames : heard;
    d->write_index = d->complete_index;
    d->write_offset = uint32_t(heard) * uint32_t(d->frame_bytes);
  }
  new_epoch(d);
  snd_pcm_prepare(d->pcm);
}

int pause_playing(AlsaDevice* d) {
  if (d->paused) return 0;
  d->paused = true;
  if (d->lost) return 0;
  if (snd_pcm_state(d->pcm) != SND_PCM_STATE_RUNNING) return 0;  // nothing is sounding
  if (d->can_pause && snd_pcm_pause(d->pcm, 1) == 0) {
    d->hardware_paused = true;
    return 0;
  }
  pause_by_dropping(d);
  return 0;
}

int resume_playing(AlsaDevice* d) {
  if (!d->paused) return 0;
  d->paused = false;
  if (d->hardware_paused) {
    d->hardware_paused = false;
    int err = snd_pcm_pause(d->pcm, 0);
    if (err < 0) snd_pcm_prepare(d->pcm);  // it stopped meanwhile: start afresh
  }
  return 0;
}

bool carry_out_request(AlsaDevice* d) {
  const int request = d->request.load();
  if (request == REQ_NONE) return false;
  int result = 0;
  switch (request) {
    case REQ_STOP: result = stop_playing(d); break;
    case REQ_PAUSE: result = pause_playing(d); break;
    case REQ_RESUME: result = resume_playing(d); break;
    case REQ_QUIT: result = stop_playing(d); break;
    default: break;
  }
  d->request_result.store(result);
  d->request.store(REQ_NONE);
  event_post(d->request_done);
  return true;
}

void feeder_main(AlsaDevice* d) {
  // The feeder only moves data and sleeps: running it above the threads that
  // render keeps ALSA's short buffer filled on a busy machine. Ignored where
  // the system refuses it.
  // Set directly, not through the ledger: the change ends with the thread.
  const id_t self = id_t(current_thread_id());
  errno = 0;
  const int nice_now = getpriority(PRIO_PROCESS, self);
  if (errno == 0) setpriority(PRIO_PROCESS, self, nice_now - FEEDER_NICE_BOOST);
  for (;;) {
    const bool quitting = d->request.load() == REQ_QUIT;
    if (carry_out_request(d)) {
      if (quitting) return;
      continue;
    }
    take_submissions(d);
    if (d->lost) {
      give_back_all(d);
      try_reopen(d);
      if (d->lost) idle_wait(d, int64_t(REOPEN_INTERVAL_MS) * 1000);
      continue;
    }
    if (!d->paused && d->write_index != d->end_index) {
      write_next(d);
      report_played(d);
      continue;
    }
    if (!d->paused) {
      start_if_held(d);
      report_played(d);
    }
    if (!d->lost) idle_wait(d, wait_for_next_completion(d));
  }
}

int ask_feeder(AlsaDevice* d, Request request) {
  if (!d->feeder.joinable()) return 0;  // never set up: nothing plays
  std::lock_guard<std::mutex> one_at_a_time(d->request_lock);
  event_reset(d->request_done);
  d->request.store(request);
  wake_feeder(d);
  event_wait(d->request_done, EVENT_WAIT_FOREVER);
  return d->request_result.load();
}

// ---- The operation table ----

// Failures are reported through our own messages, with snd_strerror's text;
// ALSA's own printing to standard error is switched off.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

int alsa_open(const char* device_name, AudioDevice** device) {
  snd_lib_error_set_handler(quiet_alsa_errors);
  auto* d = new (std::nothrow) AlsaDevice;
  if (!d) return -ENOMEM;
  d->header.ops = &alsa_audio_ops;
  std::snprintf(d->name, sizeof d->name, "%s", device_name);
  int err = open_pcm(d);
  if (err < 0) {
    delete d;
    return err;
  }
  *device = &d->header;
  return 0;
}

int alsa_setup(AudioDevice* device, const AudioFormat* format, AudioEventCallback callback,
               void* context) {
  AlsaDevice* d = alsa(device);
  if (d->feeder.joinable()) return -EBUSY;
  if ((format->bits != 8 && format->bits != 16) || format->channels < 1 || format->channels > 2 ||
      format->rate <= 0)
    return -EINVAL;
  d->format = *format;
  d->frame_bytes = format->bits / 8 * format->channels;
  int err = configure_pcm(d);
  if (err < 0) return err;
  d->callback = callback;
  d->context = context;
  d->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  d->request_done = event_create(0);
  if (d->wake_fd < 0 || !d->request_done) return -ENOMEM;
  d->feeder = std::thread(feeder_main, d);
  return 0;
}

int alsa_allocate(AudioDevice*, AudioBuffer* buffers, int count, uint32_t size) {
  if (count < 0 || count > AUDIO_MAX_BUFFERS) return -EINVAL;
  for (int i = 0; i < count; i++) {
    buffers[i].data = std::calloc(1, size);
    if (!buffers[i].data) {
      for (int j = 0; j < i; j++) std::free(buffers[j].data);
      return -ENOMEM;
    }
    buffers[i].capacity = size;
    buffers[i].length = 0;
  }
  return 0;
}

int alsa_free_buffers(AudioDevice*, AudioBuffer* buffers, int count) {
  for (int i = 0; i < count; i++) {
    std::free(buffers[i].data);
    buffers[i].data = nullptr;
    buffers[i].capacity = 0;
  }
  return 0;
}

int alsa_write(AudioDevice* device, AudioBuffer* buffer) {
  AlsaDevice* d = alsa(device);
  if (!d->feeder.joinable()) return -EBADFD;
  if (buffer->length > buffer->capacity) return -EINVAL;
  const uint32_t head = d->submit_head.load();
  if (head - d->released.load() >= ENTRY_SLOTS) return -EAGAIN;
  d->submitted[head % ENTRY_SLOTS] = buffer;
  d->submit_head.store(head + 1);
  // Seen together with the feeder's flag before its last look (both
  // sequentially consistent): it either sees the buffer or we see it asleep.
  if (d->feeder_sleeping.load()) wake_feeder(d);
  return 0;
}

int alsa_stop(AudioDevice* device) { return ask_feeder(alsa(device), REQ_STOP); }
int alsa_pause(AudioDevice* device) { return ask_feeder(alsa(device), REQ_PAUSE); }
int alsa_resume(AudioDevice* device) { return ask_feeder(alsa(device), REQ_RESUME); }

int alsa_watch_use(AudioDevice* device, AudioUseListener listener, void* context) {
  AlsaDevice* d = alsa(device);
  d->listener_context.store(context);
  d->listener.store(listener);
  return 0;
}

int alsa_close(AudioDevice* device) {
  AlsaDevice* d = alsa(device);
  if (d->feeder.joinable()) {
    ask_feeder(d, REQ_QUIT);
    d->feeder.join();
  }
  close_pcm(d);
  if (d->wake_fd >= 0) close(d->wake_fd);
  if (d->request_done) event_close(d->request_done);
  delete d;
  return 0;
}

const char* alsa_error_text(int code) { return snd_strerror(code); }

}  // namespace

const AudioDeviceOps alsa_audio_ops = {
    .name = "ALSA",
    .open = alsa_open,
    .setup = alsa_setup,
    .allocate = alsa_allocate,
    .free_buffers = alsa_free_buffers,
    .write = alsa_write,
    .stop = alsa_stop,
    .pause = alsa_pause,
    .resume = alsa_resume,
    .watch_use = alsa_watch_use,
    .close = alsa_close,
    .error_text = alsa_error_text,
};
