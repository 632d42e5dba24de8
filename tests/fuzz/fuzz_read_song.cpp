// libFuzzer target: any bytes as a MIDI file. read_song must report and
// refuse, or give a play list of valid events that ends with PE_END at the
// song's length. (Times may go back where a track did: a delta of 2^32 - n.)
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/settings.h"
#include "instruments/instruments.h"
#include "midi/midi_internal.h"
#include "output/output.h"
#include "tests/fuzz/fuzz_harness.h"
#include "ui/ui.h"

namespace {

void set_up_once() {
  static bool done = false;
  if (done) return;
  done = true;
  install_fuzz_records();
  define_bank(&fuzz_synth().banks, TONE_BANK, 1);
  define_bank(&fuzz_synth().banks, DRUM_SET, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > ALLOC_LIMIT) return 0;  // a memory stream is one allocation
  set_up_once();
  FuzzSynth& fuzz = fuzz_synth();
  reset_midi_reader(&fuzz.reader);
  std::snprintf(fuzz.files.last_opened_name, sizeof fuzz.files.last_opened_name, "fuzz.mid");
  InputStream* stream = memory_input(data, size);
  int count = -1;
  int32_t samples = -1;
  const SongSource song{stream, fuzz.files.last_opened_name, fuzz.output.current_output->sample_rate};
  PlayEvent* list = read_song(&fuzz.reader, fuzz.settings, &fuzz.banks, song, &count, &samples);
  close_input(stream);
  if (!list) {
    check(count == 0 && samples == 0);
    check(tick_list_head(&fuzz.reader) == nullptr);
    return 0;
  }
  check(count >= 1 && list[count - 1].type == PE_END && list[count - 1].time == samples);
  for (int i = 0; i < count; i++) {
    check(list[i].type != PE_TEMPO && (list[i].type == PE_END) == (i == count - 1));
    check(list[i].channel < 16 && list[i].a < 128 && list[i].b < 128);
  }
  std::free(list);
  return 0;
}
