// The JACK MIDI source: the input port midi_in of the client "quavelin".
// Its events are read at the start of each process cycle, with their frame
// in the cycle.
#include <jack/jack.h>
#include <jack/midiport.h>

#include "live/live_internal.h"
#include "platform/jack_client.h"
#include "platform/lazy_library.h"
#include "base/message.h"

namespace {

constexpr int CYCLE_EVENTS = 1024;  // decoded events kept per cycle; more are dropped

struct JackSourceState {
  LiveSource* source;
  jack_port_t* port = nullptr;
  std::atomic<int> same_cycle{0};
  MidiByteDecoder decoder;
  OffsetEvent cycle[CYCLE_EVENTS];
  int cycle_count = 0;
};

// Decodes the cycle's events; hands them on through the ring unless the
// renderer takes them from this callback.
void input_hook(uint32_t frames, void* context) {
  auto* state = static_cast<JackSourceState*>(context);
  void* buffer = jack_port_get_buffer(state->port, frames);
  const uint32_t count = jack_midi_get_event_count(buffer);
  const bool same = state->same_cycle.load(std::memory_order_relaxed);
  jack_client_t* client = jack_shared_client();
  const jack_nframes_t cycle_start = same ? 0 : jack_last_frame_time(client);
  state->cycle_count = 0;
  for (uint32_t i = 0; i < count; i++) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, buffer, i) != 0) continue;
    const int64_t time_ns = same ? 0 : int64_t(jack_frames_to_time(client, cycle_start + event.time)) * 1000;
    PlayEvent decoded{};
    for (size_t b = 0; b < event.size; b++) {
      for (int made = decode_midi_byte(&state->decoder, event.buffer[b], &decoded); made;
           made = next_decoded_event(&state->decoder, &decoded)) {
        if (!same) {
          push_live_event(state->source, decoded, time_ns);
        } else if (state->cycle_count < CYCLE_EVENTS) {
          state->cycle[state->cycle_count++] = OffsetEvent{int32_t(event.time), decoded};
        } else {
          state->source->dropped.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  }
}

void jack_source_close(LiveSource* source);

int jack_source_open(LiveSource* source, const char*) {
  if (jack_client_open_shared() != 0) {
    const char* missing = jack_library_failure();
    message(source->messages, MSG_ERROR, LVL_NORMAL, "Couldn't connect to the JACK server%s%s", missing ? ": " : "",
            missing ? missing : "");
    return -1;
  }
  auto* state = new JackSourceState;
  state->source = source;
  reset_byte_decoder(&state->decoder, source->font_controllers);
  source->state = state;
  state->port = jack_register("midi_in", true, true);
  if (!state->port) {
    message(source->messages, MSG_ERROR, LVL_NORMAL, "Couldn't register the JACK port midi_in");
    jack_source_close(source);
    return -1;
  }
  jack_set_hook(JACK_HOOK_INPUT, input_hook, state);
  return 0;
}

void jack_source_close(LiveSource* source) {
  auto* state = static_cast<JackSourceState*>(source->state);
  if (!state) return;
  jack_set_hook(JACK_HOOK_INPUT, nullptr, nullptr);
  jack_wait_cycle();
  if (state->port && jack_shared_client()) jack_port_unregister(jack_shared_client(), state->port);
  jack_client_close_shared();
  delete state;
  source->state = nullptr;
}

}  // namespace

void jack_source_feed_renderer(LiveSource* source, bool same_cycle) {
  auto* state = static_cast<JackSourceState*>(source->state);
  if (state) state->same_cycle.store(same_cycle ? 1 : 0);
}

int jack_source_cycle_events(LiveSource* source, const OffsetEvent** events) {
  auto* state = static_cast<JackSourceState*>(source->state);
  *events = state->cycle;
  return state->cycle_count;
}

void make_jack_source(LiveSource* source) {
  source->kind = "jack";
  source->open = jack_source_open;
  source->close = jack_source_close;
}
