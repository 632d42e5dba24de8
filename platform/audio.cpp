// The audio device calls: each goes through the operation table its device
// was opened with; audio_open uses the current backend.
#include "platform/platform.h"

// Sends each call on an open device through the ops pointer stored in that device, so a device
// stays with the backend that opened it even if audio_backend changes later. Only audio_open and
// audio_error_text read the current backend. The other calls use device->ops without a check, so a
// successful audio_open has to come first.
void reset_priority_ledger();  // threads.cpp

const AudioDeviceOps* audio_backend = &alsa_audio_ops;

int audio_open(const char* device_name, AudioDevice** device) {
  *device = nullptr;
  int result = audio_backend->open(device_name, device);
  // A backend that filled in ops itself keeps its own table; only an empty pointer gets the
  // current one.
  if (result == 0 && *device && !(*device)->ops) (*device)->ops = audio_backend;
  return result;
}

int audio_setup(AudioDevice* device, const AudioFormat* format, AudioEventCallback callback,
                void* context) {
  return device->ops->setup(device, format, callback, context);
}

int audio_allocate(AudioDevice* device, AudioBuffer* buffers, int count, uint32_t size) {
  return device->ops->allocate(device, buffers, count, size);
}

int audio_free_buffers(AudioDevice* device, AudioBuffer* buffers, int count) {
  return device->ops->free_buffers(device, buffers, count);
}

int audio_write(AudioDevice* device, AudioBuffer* buffer) { return device->ops->write(device, buffer); }
int audio_stop(AudioDevice* device) { return device->ops->stop(device); }
int audio_pause(AudioDevice* device) { return device->ops->pause(device); }
int audio_resume(AudioDevice* device) { return device->ops->resume(device); }

int audio_watch_use(AudioDevice* device, AudioUseListener listener, void* context) {
  return device->ops->watch_use(device, listener, context);
}

int audio_close(AudioDevice* device) { return device->ops->close(device); }

const char* audio_error_text(int code) { return audio_backend->error_text(code); }

// Affects later opens only: devices already open keep their table.
void reset_platform() {
  audio_backend = &alsa_audio_ops;
  alsa_pause_by_dropping = 0;
  reset_priority_ledger();
}
