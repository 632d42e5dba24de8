// libFuzzer target: any bytes as a live MIDI stream. Every event the decoder
// gives is one the engine knows, with 7-bit data and a channel below 16.
#include <cstddef>
#include <cstdint>

#include "midi/midi.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

bool known(const PlayEvent& event, bool font_controllers) {
  if (event.type >= PE_NOTE_ON && event.type <= PE_SYSTEM_RESET) return event.type != PE_TEMPO;
  if (!font_controllers) return false;
  if (event.type >= PE_DRUM_PART && event.type <= PE_FONT_MESSAGES_LAST) return true;  // a font song's messages
  return event.type == PE_CHANNEL_PRESSURE || (event.type == PE_CONTROLLER && font_event_controller(event.a));
}

}  // namespace

// The stream is decoded twice: as without a font, and as while one is in use.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool font_controllers : {false, true}) {
    MidiByteDecoder decoder;
    reset_byte_decoder(&decoder, false);
    decoder.font_controllers = font_controllers;
    PlayEvent event{};
    for (size_t i = 0; i < size; i++) {
      // A system exclusive message may complete several events.
      for (int made = decode_midi_byte(&decoder, data[i], &event); made; made = next_decoded_event(&decoder, &event)) {
        check(event.channel < 16 && event.a < 128 && event.b < 128);
        check(known(event, font_controllers));
      }
      check(decoder.status == 0 || (decoder.status >= 0x80 && decoder.status < 0xF0));
    }
  }
  return 0;
}
