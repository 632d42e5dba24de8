// The hand-driven audio device double.
#include "support/fake_audio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

FakeAudio fake_audio;

namespace {

AudioDevice fake_device = {&fake_audio_ops};

void log(const std::string& call) {
  std::lock_guard<std::mutex> hold(fake_audio.lock);
  fake_audio.calls.push_back(call);
}

int fake_open(const char* name, AudioDevice** device) {
  log(std::string("open ") + name);
  if (fake_audio.open_error) return fake_audio.open_error;
  *device = &fake_device;
  return 0;
}

int fake_setup(AudioDevice*, const AudioFormat* format, AudioEventCallback callback, void* context) {
  log("setup " + std::to_string(format->bits) + " " + std::to_string(format->rate) + " " +
      std::to_string(format->channels));
  if (fake_audio.setup_error) return fake_audio.setup_error;
  fake_audio.format = *format;
  fake_audio.callback = callback;
  fake_audio.context = context;
  return 0;
}

int fake_allocate(AudioDevice*, AudioBuffer* buffers, int count, uint32_t size) {
  log("allocate " + std::to_string(count) + " " + std::to_string(size));
  if (fake_audio.allocate_error) return fake_audio.allocate_error;
  for (int i = 0; i < count; i++) buffers[i] = {std::calloc(1, size), size, 0, nullptr};
  return 0;
}

int fake_free(AudioDevice*, AudioBuffer* buffers, int count) {
  log("free " + std::to_string(count));
  for (int i = 0; i < count; i++) std::free(buffers[i].data);
  return 0;
}

int fake_write(AudioDevice*, AudioBuffer* buffer) {
  std::lock_guard<std::mutex> hold(fake_audio.lock);
  fake_audio.calls.push_back("write " + std::to_string(buffer->length));
  if (fake_audio.write_error) return fake_audio.write_error;
  const auto* bytes = static_cast<const uint8_t*>(buffer->data);
  fake_audio.data.emplace_back(bytes, bytes + buffer->length);
  fake_audio.queued.push_back(buffer);
  return 0;
}

int fake_stop(AudioDevice*) {
  std::lock_guard<std::mutex> hold(fake_audio.lock);
  fake_audio.calls.push_back("stop");
  fake_audio.queued.clear();  // dropped: never reported
  return 0;
}

int fake_pause(AudioDevice*) { log("pause"); return 0; }
int fake_resume(AudioDevice*) { log("resume"); return 0; }
int fake_watch(AudioDevice*, AudioUseListener, void*) { log("watch_use"); return 0; }
int fake_close(AudioDevice*) { log("close"); return 0; }
const char* fake_error_text(int code) {
  return code == -ENOENT ? "No such device" : code == -ENOMEM ? "Out of memory" : "Fake failure";
}

}  // namespace

const AudioDeviceOps fake_audio_ops = {
    .name = "fake",
    .open = fake_open,
    .setup = fake_setup,
    .allocate = fake_allocate,
    .free_buffers = fake_free,
    .write = fake_write,
    .stop = fake_stop,
    .pause = fake_pause,
    .resume = fake_resume,
    .watch_use = fake_watch,
    .close = fake_close,
    .error_text = fake_error_text,
};

void install_fake_audio() {
  {
    std::lock_guard<std::mutex> hold(fake_audio.lock);
    fake_audio.calls.clear();
    fake_audio.queued.clear();
    fake_audio.data.clear();
    fake_audio.format = {};
    fake_audio.callback = nullptr;
    fake_audio.context = nullptr;
    fake_audio.open_error = fake_audio.setup_error = fake_audio.allocate_error = 0;
    fake_audio.write_error = 0;
  }
  audio_backend = &fake_audio_ops;
}

int fake_writes() {
  std::lock_guard<std::mutex> hold(fake_audio.lock);
  return int(fake_audio.data.size());
}

int fake_queued() {
  std::lock_guard<std::mutex> hold(fake_audio.lock);
  return int(fake_audio.queued.size());
}

int fake_call_count(const std::string& prefix) {
  std::lock_guard<std::mutex> hold(fake_audio.lock);
  int count = 0;
  for (const auto& call : fake_audio.calls) count += call.rfind(prefix, 0) == 0;
  return count;
}

int fake_complete(int count) {
  int done = 0;
  for (; done < count; done++) {
    AudioBuffer* buffer;
    {
      std::lock_guard<std::mutex> hold(fake_audio.lock);
      if (fake_audio.queued.empty()) break;
      buffer = fake_audio.queued.front();
      fake_audio.queued.pop_front();
    }
    fake_audio.callback(AUDIO_OK, buffer, AUDIO_WRITE_COMPLETE, fake_audio.context);
  }
  return done;
}

void fake_run_dry() { fake_audio.callback(AUDIO_RAN_DRY, nullptr, AUDIO_STREAM_ERROR, fake_audio.context); }

void fake_lose(int error) { fake_audio.callback(error, nullptr, AUDIO_STREAM_ERROR, fake_audio.context); }

int fake_give_back(int status) {
  int done = 0;
  for (;; done++) {
    AudioBuffer* buffer;
    {
      std::lock_guard<std::mutex> hold(fake_audio.lock);
      if (fake_audio.queued.empty()) break;
      buffer = fake_audio.queued.front();
      fake_audio.queued.pop_front();
    }
    fake_audio.callback(status, buffer, AUDIO_WRITE_COMPLETE, fake_audio.context);
  }
  return done;
}
