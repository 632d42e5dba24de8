// Platform services: the audio device (over ALSA), event semaphores and the
// thread services that the device output, the control panel and its media
// player rely on. Nothing here knows about songs, output modes or windows.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- audio device
//
// A device plays buffers that its user fills: open it by name, set it up
// (bits, rate, channels, an event callback), allocate buffers, then write
// them one at a time. Written buffers are played in order. Each one is
// reported back through the event callback with AUDIO_WRITE_COMPLETE once the
// device has really played past its last frame (not when the sound system
// accepted it). The callback runs on the device's own feeder thread; it must
// not block and returns 0.
//
// Every operation returns 0, or a negative error code whose text
// audio_error_text gives.
//
// Which implementation stands behind a device is chosen at open by a table of
// operations: audio_backend (ALSA unless a test installs a double).

constexpr int AUDIO_BLOCK_FRAMES = 2048;  // frames in one device buffer at most
constexpr int AUDIO_MAX_BUFFERS = 100;    // buffers one device hands out at most

// Event flags handed to the callback.
enum AudioEventFlag {
  AUDIO_WRITE_COMPLETE = 0x02,  // the buffer has been played (or dropped, see below)
  AUDIO_STREAM_ERROR = 0x80,    // the stream ran dry or failed; status tells which
};

// Status handed to the callback with AUDIO_STREAM_ERROR. Any other nonzero
// status is a negative error code (audio_error_text) after which the device
// has been lost: see AudioUseListener.
enum AudioStatus {
  AUDIO_OK = 0,
  AUDIO_RAN_DRY = 5627,  // nothing queued was left to play (an underrun); playing goes on with the next write
};

// Sample layout asked of the device: 16-bit signed little-endian or 8-bit
// unsigned samples, interleaved left/right when there are two channels.
struct AudioFormat {
  int bits;      // 16 or 8
  int rate;      // frames per second
  int channels;  // 1 or 2
  int period;    // frames per period of the device's own buffer; 0 = AUDIO_BLOCK_FRAMES
};

// One device buffer. The device fills in data and capacity at allocation;
// the user sets length (bytes to play, at most capacity) before each write.
// user is the user's own: the device never looks at it.
struct AudioBuffer {
  void* data;
  uint32_t capacity;  // bytes
  uint32_t length;    // bytes
  void* user;
};

struct AudioDevice;  // opaque; one per open device

// (status, buffer or null, AudioEventFlag bits, the context given at setup) -> 0.
using AudioEventCallback = int (*)(int status, AudioBuffer* buffer, int flags, void* context);

// Use of a shared device: the sound system went away (gained 0) or came back
// (gained 1). While it is away every queued or newly written buffer is
// reported finished at once, with the error as status, so that nobody waits
// for a device that cannot play; once it is back, writes play again. Called
// on the feeder thread; must not block.
using AudioUseListener = void (*)(AudioDevice* device, int gained, void* context);

// The operations behind a device. A test double provides its own table.
struct AudioDeviceOps {
  const char* name;  // for messages and traces
  // Opens the device by name ("default", "pulse", "plughw:1,0"...). Through
  // "default" the sound server is used, so other programs keep playing.
  int (*open)(const char* device_name, AudioDevice** device);
  // Fixes the sample layout and the event callback; playing may start after it.
  int (*setup)(AudioDevice* device, const AudioFormat* format, AudioEventCallback callback,
               void* context);
  // Fills in data and capacity of count buffers of size bytes each.
  int (*allocate)(AudioDevice* device, AudioBuffer* buffers, int count, uint32_t size);
  int (*free_buffers)(AudioDevice* device, AudioBuffer* buffers, int count);
  // Queues one buffer behind those written before.
  int (*write)(AudioDevice* device, AudioBuffer* buffer);
  // Drops everything queued and stops playing at once. Returns when done; no
  // completion of a dropped buffer is reported after it has returned.
  int (*stop)(AudioDevice* device);
  // Halts playing where it is, and goes on from there: nothing is lost or
  // repeated. While paused no completion is reported.
  int (*pause)(AudioDevice* device);
  int (*resume)(AudioDevice* device);
  // Sets (or with null clears) the listener for losing and regaining use.
  int (*watch_use)(AudioDevice* device, AudioUseListener listener, void* context);
  // Stops, ends the feeder thread and releases the device.
  int (*close)(AudioDevice* device);
  // The text of an error code of this table's operations.
  const char* (*error_text)(int code);
};

extern const AudioDeviceOps alsa_audio_ops;
// 1: ALSA devices opened from now on pause by dropping the stream and writing
// again what was not played, even where the hardware can pause (for tests).
extern int alsa_pause_by_dropping;
// The table that audio_open uses: &alsa_audio_ops unless a test substitutes one.
extern const AudioDeviceOps* audio_backend;

// Convenience calls. Every device remembers the table it was opened with, so
// a device opened by one part of the program can be paused by another.
int audio_open(const char* device_name, AudioDevice** device);  // through audio_backend
int audio_setup(AudioDevice* device, const AudioFormat* format, AudioEventCallback callback,
                void* context);
int audio_allocate(AudioDevice* device, AudioBuffer* buffers, int count, uint32_t size);
int audio_free_buffers(AudioDevice* device, AudioBuffer* buffers, int count);
int audio_write(AudioDevice* device, AudioBuffer* buffer);
int audio_stop(AudioDevice* device);
int audio_pause(AudioDevice* device);
int audio_resume(AudioDevice* device);
int audio_watch_use(AudioDevice* device, AudioUseListener listener, void* context);
int audio_close(AudioDevice* device);
const char* audio_error_text(int code);  // through audio_backend

// Every device begins with this header; a backend's own record follows it.
struct AudioDevice {
  const AudioDeviceOps* ops;
};

// ------------------------------------------------------------ event semaphores
//
// Private to the process, usable by every thread. Post releases every waiter
// and leaves the event posted; reset makes it not posted. Post, reset and a
// wait that does not have to block take no lock and make no system call
// unless a thread is waiting.

struct EventSem;

constexpr int EVENT_WAIT_FOREVER = -1;
constexpr int EVENT_TIMED_OUT = 640;  // event_wait's result when the time ran out

EventSem* event_create(int posted);  // null when out of memory
void event_close(EventSem* event);
void event_post(EventSem* event);
void event_reset(EventSem* event);
// Returns 0 once posted (at once if it is), or EVENT_TIMED_OUT after
// timeout_ms milliseconds (EVENT_WAIT_FOREVER: no limit).
int event_wait(EventSem* event, int timeout_ms);

// ------------------------------------------------------------------- threads

using ThreadId = int64_t;  // the kernel's thread id; 0 is no thread

// The calling thread's identity, usable later to name it from any thread.
ThreadId current_thread_id();

// Starts body(argument) on a new detached thread with the given stack size
// (0: the system's default). Returns 0, or -1 when no thread could be made.
int thread_start(void (*body)(void*), void* argument, size_t stack_bytes);

// Raises (delta > 0) or lowers (delta < 0) the named thread's priority, in
// steps of the old 0..31 scale: +30 is the largest raise there is. The change
// is kept in a ledger per thread, and the thread's nice value follows the
// ledger (30 steps = 10 nice levels). A change the system refuses for lack of
// privilege is ignored, but the ledger still moves, so that a refused raise
// followed by its lowering leaves the thread where it was.
constexpr int PRIORITY_STEPS_PER_NICE = 3;
void change_thread_priority(ThreadId thread, int delta);
// The ledger's level of a thread: the sum of its changes so far (0 if none).
int thread_priority_level(ThreadId thread);

// Ends the whole process, every thread with it, with the given status.
[[noreturn]] void exit_process(int status);

// Forgets the priority ledger, restores audio_backend and clears
// alsa_pause_by_dropping (for tests).
void reset_platform();
