// The media player's sound device on the audio device layer: a device of its
// own through the sound server ("default"), with MEDIA_BUFFER_COUNT device
// buffers that the media player's samples are copied into.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/media_player.h"
#include "platform/platform.h"

namespace {

constexpr const char* MEDIA_DEVICE_NAME = "default";  // shared with other programs
constexpr int MEDIA_MAX_CHANNELS = 2;                 // what the device layer plays

AudioDevice* device = nullptr;
AudioBuffer buffers[MEDIA_BUFFER_COUNT];
int next_buffer = 0;       // player side only: the media player keeps at most
                           // MEDIA_BUFFER_COUNT buffers queued, so this one is free
int frame_bytes = 0;
void (*heard)(uintptr_t token) = nullptr;
char error_text[160];

void remember_error(int code) {
  std::snprintf(error_text, sizeof error_text, "%s", audio_error_text(code));
}

int buffer_event(int, AudioBuffer* buffer, int flags, void*) {
  if ((flags & AUDIO_WRITE_COMPLETE) && buffer)
    heard(reinterpret_cast<uintptr_t>(buffer->user));
  return 0;
}

void close_device() {
  if (!device) return;
  audio_free_buffers(device, buffers, MEDIA_BUFFER_COUNT);
  audio_close(device);
  device = nullptr;
}

int sound_open(int32_t rate, int32_t channels, void (*done)(uintptr_t token)) {
  if (channels > MEDIA_MAX_CHANNELS) {
    std::snprintf(error_text, sizeof error_text, "%d channels; the sound device plays 1 or 2",
                  int(channels));
    return -1;
  }
  heard = done;
  frame_bytes = 2 * int(channels);
  next_buffer = 0;
  const AudioFormat format = {16, int(rate), int(channels), 0};
  int code = audio_open(MEDIA_DEVICE_NAME, &device);
  if (code < 0) {
    device = nullptr;
    remember_error(code);
    return -1;
  }
  code = audio_setup(device, &format, buffer_event, nullptr);
  if (code >= 0)
    code = audio_allocate(device, buffers, MEDIA_BUFFER_COUNT,
                          uint32_t(MEDIA_BUFFER_FRAMES * frame_bytes));
  if (code < 0) {
    remember_error(code);
    audio_close(device);
    device = nullptr;
    return -1;
  }
  return 0;
}

int sound_write(const int16_t* samples, int32_t frames, uintptr_t token) {
  AudioBuffer* buffer = &buffers[next_buffer];
  next_buffer = (next_buffer + 1) % MEDIA_BUFFER_COUNT;
  buffer->length = uint32_t(frames * frame_bytes);
  std::memcpy(buffer->data, samples, buffer->length);
  buffer->user = reinterpret_cast<void*>(token);
  const int code = audio_write(device, buffer);
  if (code < 0) {
    remember_error(code);
    return -1;
  }
  return 0;
}

void sound_pause() { audio_pause(device); }
void sound_resume() { audio_resume(device); }
void sound_stop() { audio_stop(device); }
const char* sound_error_text() { return error_text; }

}  // namespace

const MediaDevice sound_media_device = {
    .open = sound_open,
    .write = sound_write,
    .pause = sound_pause,
    .resume = sound_resume,
    .stop = sound_stop,
    .close = close_device,
    .error_text = sound_error_text,
};
