// The JACK audio output mode: two float ports on the shared client, fed from
// a lock-free ring by the process callback (songs) or rendered in the
// callback itself (live playing).
#include <chrono>
#include <cstring>
#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <thread>

#include "output/output_internal.h"
#include "platform/jack_client.h"
#include "platform/lazy_library.h"
#include "base/message.h"

int jack_auto_connect = 1;

namespace {

constexpr uint32_t RING_FRAMES = 16384;   // queued frames for songs: about a third of a second
constexpr int WAIT_STEP_MS = 1;           // the writer looks for room this often
constexpr int DRAIN_TIMEOUT_MS = 6000;
constexpr float S16_SCALE = 1.0f / 32768.0f;
constexpr uint32_t CONVERT_FRAMES = 256;  // converted on the stack at a time

struct FramePair {
  float left;
  float right;
};

struct JackOutputState {
  jack_port_t* left = nullptr;
  jack_port_t* right = nullptr;
  jack_ringbuffer_t* ring = nullptr;
  std::atomic<JackRender> render{nullptr};
  std::atomic<void*> render_context{nullptr};
  std::atomic<int> discard_requested{0};
  std::atomic<uint32_t> period{0};
  const MessageTarget* messages = nullptr;  // the opening mode's
};

JackOutputState state;

void play_from_ring(float* left, float* right, uint32_t frames) {
  if (state.discard_requested.exchange(0))
    jack_ringbuffer_read_advance(state.ring, jack_ringbuffer_read_space(state.ring));
  uint32_t i = 0;
  FramePair pair;
  for (; i < frames && jack_ringbuffer_read_space(state.ring) >= sizeof pair; i++) {
    jack_ringbuffer_read(state.ring, reinterpret_cast<char*>(&pair), sizeof pair);
    left[i] = pair.left;
    right[i] = pair.right;
  }
  for (; i < frames; i++) left[i] = right[i] = 0.0f;
}

void output_hook(uint32_t frames, void*) {
  auto* left = static_cast<float*>(jack_port_get_buffer(state.left, frames));
  auto* right = static_cast<float*>(jack_port_get_buffer(state.right, frames));
  JackRender render = state.render.load(std::memory_order_acquire);
  if (render) {
    render(left, right, frames, state.render_context.load(std::memory_order_acquire));
  } else {
    play_from_ring(left, right, frames);
  }
}

// The first two physical playback ports take the two outputs.
void connect_playback() {
  jack_client_t* client = jack_shared_client();
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
  if (!ports) {
    message(state.messages, MSG_WARNING, LVL_VERBOSE, "No JACK playback ports to connect to");
    return;
  }
  jack_port_t* mine[] = {state.left, state.right};
  for (int i = 0; i < 2 && ports[i]; i++)
    if (jack_connect(client, jack_port_name(mine[i]), ports[i]) != 0)
      message(state.messages, MSG_WARNING, LVL_NORMAL, "Couldn't connect %s to %s", jack_port_name(mine[i]), ports[i]);
  jack_free(ports);
}

void jack_close(OutputMode* mode);

int jack_open(OutputMode* mode) {
  state.messages = mode->messages;
  if (jack_client_open_shared() != 0) {
    const char* missing = jack_library_failure();
    message(state.messages, MSG_ERROR, LVL_NORMAL, "Couldn't connect to the JACK server%s%s", missing ? ": " : "",
            missing ? missing : "");
    return -1;
  }
  jack_client_t* client = jack_shared_client();
  state.left = jack_register("out_left", false, false);
  state.right = jack_register("out_right", false, false);
  state.ring = jack_ringbuffer_create(RING_FRAMES * sizeof(FramePair));
  if (!state.left || !state.right || !state.ring) {
    message(state.messages, MSG_ERROR, LVL_NORMAL, "Couldn't make the JACK output ports");
    jack_close(mode);
    return -1;
  }
  mode->sample_rate = int32_t(jack_get_sample_rate(client));
  mode->format = (mode->format & FMT_MONO) | FMT_SIGNED | FMT_16BIT;
  state.period.store(jack_get_buffer_size(client));
  jack_set_hook(JACK_HOOK_OUTPUT, output_hook, nullptr);
  if (jack_auto_connect) connect_playback();
  message(state.messages, MSG_INFO, LVL_NOISY, "JACK: %d Hz, %u frames per period", int(mode->sample_rate),
          unsigned(state.period.load()));
  return 0;
}

void jack_close(OutputMode*) {
  jack_set_hook(JACK_HOOK_OUTPUT, nullptr, nullptr);
  jack_wait_cycle();
  jack_client_t* client = jack_shared_client();
  if (client) {
    if (state.left) jack_port_unregister(client, state.left);
    if (state.right) jack_port_unregister(client, state.right);
  }
  state.left = state.right = nullptr;
  jack_client_close_shared();  // the callback has stopped once the client is closed
  if (state.ring) jack_ringbuffer_free(state.ring);
  state.ring = nullptr;
  state.render.store(nullptr);
  state.period.store(0);
}

void wait_a_moment() { std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_STEP_MS)); }

// Waits for room for count frames; false when the server has gone.
bool wait_for_room(size_t count) {
  while (jack_ringbuffer_write_space(state.ring) < count * sizeof(FramePair)) {
    if (jack_server_gone()) return false;
    wait_a_moment();
  }
  return true;
}

void jack_write_samples(OutputMode* mode, int32_t* samples, int32_t frames) {
  if (!state.ring) return;
  const int mono = (mode->format & FMT_MONO) != 0;
  float left[CONVERT_FRAMES], right[CONVERT_FRAMES];
  FramePair pairs[CONVERT_FRAMES];
  for (int32_t done = 0; done < frames;) {
    const uint32_t count = uint32_t(frames - done) < CONVERT_FRAMES ? uint32_t(frames - done) : CONVERT_FRAMES;
    mix_to_float(samples + done * (mono ? 1 : 2), count, mono, left, right);
    for (uint32_t i = 0; i < count; i++) pairs[i] = FramePair{left[i], right[i]};
    if (!wait_for_room(count)) return;
    jack_ringbuffer_write(state.ring, reinterpret_cast<const char*>(pairs), count * sizeof(FramePair));
    done += int32_t(count);
  }
}

void jack_drain(OutputMode*) {
  if (!state.ring) return;
  for (int waited = 0; jack_ringbuffer_read_space(state.ring) > 0 && !jack_server_gone(); waited++) {
    if (waited * WAIT_STEP_MS >= DRAIN_TIMEOUT_MS) {
      message(state.messages, MSG_WARNING, LVL_NORMAL, "Output Flush timed out");
      return;
    }
    wait_a_moment();
  }
}

void jack_discard(OutputMode*) { state.discard_requested.store(1); }

constexpr OutputMode start_values = {
    .sample_rate = DEFAULT_SAMPLE_RATE,
    .format = DEFAULT_FORMAT,
    .handle = -1,
    .buffer_fragments = 0,
    .dynamic_priority = 0,
    .description = "JACK audio",
    .letter = 'j',
    .file_name = "",
    .open = jack_open,
    .close = jack_close,
    .write_samples = jack_write_samples,
    .drain = jack_drain,
    .discard = jack_discard,
    .period_frames = 0,
};

}  // namespace

OutputMode jack_output = start_values;

void jack_output_set_renderer(JackRender render, void* context) {
  if (!render) {
    state.render.store(nullptr, std::memory_order_release);
    jack_wait_cycle();  // the renderer's record may go once this returns
    return;
  }
  state.render_context.store(context, std::memory_order_release);
  state.render.store(render, std::memory_order_release);
}

uint32_t jack_output_period() { return state.period.load(); }

void mix_to_float(const int32_t* mix, uint32_t frames, int mono, float* left, float* right) {
  int16_t values[CONVERT_FRAMES * 2];
  const uint32_t per_frame = mono ? 1 : 2;
  for (uint32_t done = 0; done < frames;) {
    const uint32_t count = frames - done < CONVERT_FRAMES ? frames - done : CONVERT_FRAMES;
    to_s16(mix + done * per_frame, int32_t(count * per_frame), values);
    for (uint32_t i = 0; i < count; i++) {
      left[done + i] = float(values[i * per_frame]) * S16_SCALE;
      right[done + i] = float(values[i * per_frame + per_frame - 1]) * S16_SCALE;
    }
    done += count;
  }
}

void reset_jack_output() {
  if (state.ring) jack_output.close(&jack_output);
  jack_output = start_values;
  jack_auto_connect = 1;
}
