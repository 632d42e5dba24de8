// libFuzzer target: any bytes as a live MIDI stream. Every event the decoder
// gives is one the engine knows, with 7-bit data and a channel below 16.
#include <cstddef>
#include <cstdint>

#include "midi/midi.h"
#include "tests/fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MidiByteDecoder decoder;
  reset_byte_decoder(&decoder);
  PlayEvent event{};
  for (size_t i = 0; i < size; i++) {
    if (!decode_midi_byte(&decoder, data[i], &event)) continue;
    check(event.channel < 16 && event.a < 128 && event.b < 128);
    check(event.type >= PE_NOTE_ON && event.type <= PE_SYSTEM_RESET && event.type != PE_TEMPO);
    check(decoder.status == 0 || (decoder.status >= 0x80 && decoder.status < 0xF0));
  }
  return 0;
}
