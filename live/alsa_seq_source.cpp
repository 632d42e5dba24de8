// The ALSA sequencer source: the client "Quavelin" with one writable port
// "Quavelin MIDI in", connected to the sources given with --connect; each
// sequencer event becomes the MIDI bytes it stands for, read by the same
// decoder as a raw stream.
#include <cerrno>
#include <poll.h>
#include <thread>

#include "live/live.h"
#include "live/live_internal.h"
#include "base/message.h"

// After the project's headers: the library defines a MIDI_CHANNELS macro of its own.
#include <alsa/asoundlib.h>

namespace {

constexpr const char* CLIENT_NAME = "Quavelin";
constexpr const char* PORT_NAME = "Quavelin MIDI in";
constexpr int POLL_MS = 50;
constexpr int MAX_DESCRIPTORS = 8;
constexpr int BEND_CENTRE = 8192;

struct AlsaState {
  snd_seq_t* seq = nullptr;
  int port = -1;
  std::atomic<int> stop{0};
  MidiByteDecoder decoder;
  std::thread thread;
};

uint8_t data7(int value) { return uint8_t(value & 0x7F); }

int channel_bytes(uint8_t out[12], int status, int channel, int a, int b, int count) {
  out[0] = uint8_t(status | (channel & 0x0F));
  out[1] = data7(a);
  out[2] = data7(b);
  return count;
}

// A 14-bit controller: the MSB controller, then its LSB partner (number + 32).
int control14_bytes(uint8_t out[12], const snd_seq_ev_ctrl_t& c) {
  if (c.param >= 32) return channel_bytes(out, 0xB0, c.channel, int(c.param), c.value, 3);
  out[0] = uint8_t(0xB0 | (c.channel & 0x0F));
  out[1] = data7(int(c.param));
  out[2] = data7(c.value >> 7);
  out[3] = data7(int(c.param) + 32);
  out[4] = data7(c.value);
  return 5;
}

// A parameter number and its value as the four controllers a keyboard sends.
int parameter_bytes(uint8_t out[12], const snd_seq_ev_ctrl_t& c, bool registered) {
  const uint8_t msb = registered ? 101 : 99;
  const uint8_t lsb = registered ? 100 : 98;
  const uint8_t bytes[] = {uint8_t(0xB0 | (c.channel & 0x0F)), msb, data7(int(c.param >> 7)), lsb,
                           data7(int(c.param)), 6, data7(c.value >> 7), 38, data7(c.value)};
  for (size_t i = 0; i < sizeof bytes; i++) out[i] = bytes[i];
  return int(sizeof bytes);
}

void read_events(LiveSource* source) {
  auto* state = static_cast<AlsaState*>(source->state);
  pollfd descriptors[MAX_DESCRIPTORS];
  int count = snd_seq_poll_descriptors(state->seq, descriptors, MAX_DESCRIPTORS, POLLIN);
  while (!state->stop.load()) {
    if (poll(descriptors, nfds_t(count), POLL_MS) <= 0) continue;
    snd_seq_event_t* event = nullptr;
    int left;
    while ((left = snd_seq_event_input(state->seq, &event)) >= 0 || left == -ENOSPC) {
      if (!event) continue;  // -ENOSPC: the input overran, events were lost; go on
      uint8_t bytes[12];
      const uint8_t* sysex = nullptr;
      size_t sysex_length = 0;
      const int n = seq_event_bytes(event, bytes, &sysex, &sysex_length);
      const int64_t now = monotonic_ns();
      push_midi_bytes(source, &state->decoder, bytes, size_t(n), now);
      if (sysex) push_midi_bytes(source, &state->decoder, sysex, sysex_length, now);
      event = nullptr;
    }
  }
}

int connect_sources(AlsaState* state, const LiveSource* source) {
  for (int i = 0; i < source->settings->connect_count; i++) {
    snd_seq_addr_t address;
    const char* name = source->settings->connect[i];
    int err = snd_seq_parse_address(state->seq, &address, name);
    if (err >= 0) err = snd_seq_connect_from(state->seq, state->port, address.client, address.port);
    if (err < 0) {
      message(source->messages, MSG_ERROR, LVL_NORMAL, "Couldn't connect the sequencer port to %s: %s", name, snd_strerror(err));
      return -1;
    }
  }
  return 0;
}

void alsa_close(LiveSource* source);

int alsa_open(LiveSource* source, const char*) {
  auto* state = new AlsaState;
  reset_byte_decoder(&state->decoder, source->font_controllers);
  source->state = state;
  int err = snd_seq_open(&state->seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK);
  if (err < 0) {
    message(source->messages, MSG_ERROR, LVL_NORMAL, "Couldn't open the ALSA sequencer: %s", snd_strerror(err));
    state->seq = nullptr;
    alsa_close(source);
    return -1;
  }
  snd_seq_set_client_name(state->seq, CLIENT_NAME);
  state->port = snd_seq_create_simple_port(
      state->seq, PORT_NAME, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTHESIZER | SND_SEQ_PORT_TYPE_APPLICATION);
  if (state->port < 0 || connect_sources(state, source) != 0) {
    if (state->port < 0)
      message(source->messages, MSG_ERROR, LVL_NORMAL, "Couldn't make the sequencer port: %s", snd_strerror(state->port));
    alsa_close(source);
    return -1;
  }
  message(source->messages, MSG_INFO, LVL_VERBOSE, "ALSA sequencer port %d:%d \"%s\"", snd_seq_client_id(state->seq),
          state->port, PORT_NAME);
  state->thread = std::thread(read_events, source);
  return 0;
}

void alsa_close(LiveSource* source) {
  auto* state = static_cast<AlsaState*>(source->state);
  if (!state) return;
  state->stop.store(1);
  if (state->thread.joinable()) state->thread.join();
  if (state->seq) snd_seq_close(state->seq);
  delete state;
  source->state = nullptr;
}

}  // namespace

int seq_event_bytes(const snd_seq_event* event, uint8_t out[12], const uint8_t** sysex, size_t* sysex_length) {
  const snd_seq_ev_note_t& note = event->data.note;
  const snd_seq_ev_ctrl_t& control = event->data.control;
  *sysex = nullptr;
  *sysex_length = 0;
  switch (event->type) {
    case SND_SEQ_EVENT_NOTEON: return channel_bytes(out, 0x90, note.channel, note.note, note.velocity, 3);
    case SND_SEQ_EVENT_NOTEOFF: return channel_bytes(out, 0x80, note.channel, note.note, note.off_velocity, 3);
    case SND_SEQ_EVENT_KEYPRESS: return channel_bytes(out, 0xA0, note.channel, note.note, note.velocity, 3);
    case SND_SEQ_EVENT_CONTROLLER:
      return channel_bytes(out, 0xB0, control.channel, int(control.param), control.value, 3);
    case SND_SEQ_EVENT_PGMCHANGE: return channel_bytes(out, 0xC0, control.channel, control.value, 0, 2);
    case SND_SEQ_EVENT_CHANPRESS: return channel_bytes(out, 0xD0, control.channel, control.value, 0, 2);
    case SND_SEQ_EVENT_PITCHBEND: {
      const int bend = control.value + BEND_CENTRE;
      const int clamped = bend < 0 ? 0 : bend > 16383 ? 16383 : bend;
      return channel_bytes(out, 0xE0, control.channel, clamped, clamped >> 7, 3);
    }
    case SND_SEQ_EVENT_CONTROL14: return control14_bytes(out, control);
    case SND_SEQ_EVENT_REGPARAM: return parameter_bytes(out, control, true);
    case SND_SEQ_EVENT_NONREGPARAM: return parameter_bytes(out, control, false);
    case SND_SEQ_EVENT_SYSEX:
      *sysex = static_cast<const uint8_t*>(event->data.ext.ptr);
      *sysex_length = *sysex ? event->data.ext.len : 0;
      return 0;
    default: return 0;  // timing, queue and port notices make no sound
  }
}

void make_alsa_source(LiveSource* source) {
  source->kind = "alsa";
  source->open = alsa_open;
  source->close = alsa_close;
}
