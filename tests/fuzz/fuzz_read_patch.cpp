// libFuzzer target: the patch loader. The first bytes choose the output rate,
// the control ratio, the load settings and the six per-slot options; the rest
// is the patch file. A loaded instrument must hold readable data up to its end
// plus the guard samples, loop points in the data and in order, and (where no
// filter or pre-resampling changed it) exactly the file's sample values made
// signed 16-bit.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/files.h"
#include "base/settings.h"
#include "instruments/instruments_internal.h"
#include "output/output.h"
#include "tests/fuzz/fuzz_harness.h"
#include "ui/ui.h"

namespace {

constexpr size_t OPTION_BYTES = 8;

char patch_path[64];

void set_up_once() {
  static bool done = false;
  if (done) return;
  done = true;
  install_fuzz_records();
  char directory[] = "/tmp/fuzz_read_patch.XXXXXX";
  make_scratch_directory(directory);
  std::snprintf(patch_path, sizeof patch_path, "%s/fuzz.pat", directory);
}

// -1 (not given) when the top bit is set, else the low bits kept by mask.
int option_from(uint8_t byte, int mask) { return (byte & 0x80) ? -1 : byte & mask; }

// -1, 0 or 1 from two bits.
int rule_from(uint8_t bits) { return int(bits % 3) - 1; }

struct Options {
  int pan, amp, note, loop_rule, env_rule, tail_rule;
};

Options apply_option_bytes(Settings& settings, const uint8_t* b) {
  fuzz_output.sample_rate = 4000 + (b[0] | b[1] << 8) % 61001;  // the -s range
  settings.control_ratio = 1 + b[2] % 255;
  settings.antialiasing = b[3] & 1;
  settings.fast_decay = (b[3] >> 1) & 1;
  Options o;
  o.loop_rule = rule_from((b[3] >> 2) & 3);
  o.env_rule = rule_from((b[3] >> 4) & 3);
  o.tail_rule = rule_from((b[3] >> 6) & 3);
  o.pan = option_from(b[4], 127);
  o.note = option_from(b[5], 127);
  o.amp = (b[6] & 0x80) ? -1 : ((b[6] & 0x7f) << 8 | b[7]) % 801;
  return o;
}

int32_t le32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                 uint32_t(p[3]) << 24);
}

int16_t expected_value(const uint8_t* data, int32_t i, uint8_t modes) {
  uint16_t flip = (modes & PSM_UNSIGNED) ? 0x8000 : 0;
  if (modes & PSM_16BIT) return int16_t(uint16_t(data[2 * i] | data[2 * i + 1] << 8) ^ flip);
  return int16_t(uint16_t(data[i] << 8) ^ flip);
}

// Every value up to the end and the guards is read (the sanitizer checks the
// buffer), loop points lie inside the data, and untouched data matches the file.
void check_sample(const Settings& settings, const PatchSample& s, const uint8_t* header,
                  const uint8_t* data, int loop_rule) {
  check(s.pcm != nullptr && s.data_end >= 0);
  check(!(s.mode_bits & PSM_BACKWARD) && s.pan_pos < 128);
  int32_t end = s.data_end >> FRAC_BITS;
  volatile int16_t last = 0;
  for (int32_t i = 0; i < end + PCM_GUARD_SAMPLES; i++) last = s.pcm[i];
  (void)last;
  check(s.loop_from >= 0 && s.loop_to >= 0 && (s.loop_to >> FRAC_BITS) <= end);
  // Both loop points in one sample, the start's 1/16 fraction past the end's, is
  // a loop the player cannot take (pre-resampling may stretch it to many
  // samples); any other pair stays in order.
  uint8_t fractions = header[7];
  if ((fractions & 15) <= (fractions >> 4)) check(s.loop_from <= s.loop_to);

  uint16_t file_rate = uint16_t(header[20] | header[21] << 8);
  bool resampled = file_rate != 0 && s.recorded_rate == 0;
  if (settings.antialiasing || resampled) return;
  uint8_t modes = header[55];
  int32_t count = le32(header + 8) / ((modes & PSM_16BIT) ? 2 : 1);
  if (count > MAX_SAMPLE_FRAMES) count = MAX_SAMPLE_FRAMES;
  check(end <= count && s.pcm[count] == 0 && s.pcm[count + 1] == 0);
  // Loop rule 1 strips the backward flag before the data would be turned round.
  bool reversed = (modes & PSM_BACKWARD) && loop_rule != 1;
  for (int32_t i = 0; i < count; i++)
    check(s.pcm[i] == expected_value(data, reversed ? count - 1 - i : i, modes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < OPTION_BYTES) return 0;
  set_up_once();
  FuzzSynth& fuzz = fuzz_synth();
  Options o = apply_option_bytes(fuzz.settings, data);
  const uint8_t* file = data + OPTION_BYTES;
  size_t file_size = size - OPTION_BYTES;
  FILE* out = std::fopen(patch_path, "wb");
  if (!out) std::abort();
  if (file_size) std::fwrite(file, 1, file_size, out);
  std::fclose(out);

  PatchInstrument* instrument = read_patch_file(
      InstrumentLoading{&fuzz.files, &fuzz.settings, fuzz.output.current_output->sample_rate}, patch_path,
      o.pan, o.amp, o.note, o.loop_rule, o.env_rule, o.tail_rule);
  if (!instrument) return 0;
  check(file_size >= size_t(PATCH_HEADER_SIZE));
  check(instrument->sample_count == file[PATCH_SAMPLES_OFFSET]);
  size_t offset = PATCH_HEADER_SIZE;
  for (int i = 0; i < instrument->sample_count; i++) {
    const uint8_t* header = file + offset;
    check(offset + PATCH_SAMPLE_HEADER_SIZE <= file_size);
    offset += PATCH_SAMPLE_HEADER_SIZE;
    check_sample(fuzz.settings, instrument->sample_list[i], header, file + offset, o.loop_rule);
    offset += size_t(le32(header + 8));
    check(offset <= file_size);
  }
  release_instrument(instrument);
  return 0;
}
