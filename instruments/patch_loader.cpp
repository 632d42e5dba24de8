// The patch file loader: reads one patch file into a PatchInstrument whose
// samples are signed 16-bit, with 20.12 positions and envelope, tremolo and
// vibrato increments ready for the current output rate and control ratio.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/files.h"
#include "base/sample_memory.h"
#include "base/settings.h"
#include "instruments/instruments_internal.h"
#include "output/output.h"
#include "base/message.h"

namespace {

// Tried in this order, appended to the name as given, when the name alone does not open.
constexpr const char* patch_suffixes[] = {".pat", ".shn", ".pat.shn", ".gz", ".pat.gz"};

// Per-load options; -1 = not given.
struct LoadOptions {
  int pan;
  int amp;
  int note;
  int loop_rule;  // 1 strips loop and sustain
  int env_rule;   // 1 strips, 0 keeps, else the automatic rules
  int tail_rule;  // 1 cuts the data at the loop end
  const MessageTarget* messages;  // where the rules applied are reported
};

// Offsets of the fields used in the 96-byte sample header.
enum SampleHeaderOffset {
  SH_FRACTIONS = 7,
  SH_DATA_SIZE = 8,
  SH_LOOP_START = 12,
  SH_LOOP_END = 16,
  SH_RATE = 20,
  SH_KEY_LOW = 22,
  SH_KEY_HIGH = 26,
  SH_KEY_ROOT = 30,
  SH_BALANCE = 36,
  SH_ENV_RATES = 37,
  SH_ENV_OFFSETS = 43,
  SH_TREM_SWEEP = 49,
  SH_TREM_RATE = 50,
  SH_TREM_DEPTH = 51,
  SH_VIB_SWEEP = 52,
  SH_VIB_RATE = 53,
  SH_VIB_DEPTH = 54,
  SH_MODES = 55,
};

constexpr int ENV_RATE_WEIRD = 63;     // all six rates at 63 ("??????"): a broken envelope
constexpr int ENV_OFFSET_WEIRD = 100;  // a last offset this high: a broken envelope
constexpr int ENV_LEVEL_SHIFT = 22;

int32_t read_le32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                 uint32_t(p[3]) << 24);
}

uint16_t read_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Results outside int32 (only reachable with extreme settings) saturate.
int32_t saturate(int64_t value) {
  return int32_t(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// ---- Unit conversions (rate: output Hz; ratio: output samples per control period) ----

// The patch format's time base for the sweep and rate bytes.
constexpr int MODULATION_TIME_UNIT = 38;
// A sweep of one unit takes the accumulator from 0 to 65536 (16.16 fixed point).
constexpr int64_t SWEEP_SCALE = int64_t{MODULATION_TIME_UNIT} * 65536;

int32_t envelope_step(int rate_byte, int32_t rate, int32_t ratio, bool fast_decay) {
  int32_t value = (rate_byte & 63) << (3 * (3 - (rate_byte >> 6)));
  int64_t step = int64_t((44100 * value) / rate) * ratio;
  return saturate(step << (fast_decay ? 10 : 9));
}

int32_t tremolo_sweep_step(int sweep, int32_t rate, int32_t ratio) {
  if (sweep == 0) return 0;
  return saturate((int64_t(ratio) * SWEEP_SCALE) / (int64_t(sweep) * rate));
}

int32_t tremolo_phase_step(int rate_byte, int32_t rate, int32_t ratio) {
  return saturate((int64_t(rate_byte) * 1024 * ratio * 32) / (int64_t{MODULATION_TIME_UNIT} * rate));
}

int32_t vibrato_control_ratio(int rate_byte, int32_t rate) {
  return saturate((int64_t{MODULATION_TIME_UNIT} * rate) / (int64_t(rate_byte) * 64));
}

int32_t vibrato_sweep_step(int sweep, int32_t control, int32_t rate) {
  if (sweep == 0) return 0;
  return saturate(int64_t(double(SWEEP_SCALE) * control / (double(sweep) * rate)));
}

// ---- Opening ----

InputStream* open_patch(const InstrumentLoading& loading, const char* name) {
  if (InputStream* in = locate_and_open(loading.files, name, 1, 1)) return in;
  size_t length = std::strlen(name);
  char candidate[NAME_BUFFER_SIZE];
  for (const char* suffix : patch_suffixes) {
    if (length + std::strlen(suffix) > size_t(PATCH_NAME_LIMIT)) continue;
    std::snprintf(candidate, sizeof candidate, "%s%s", name, suffix);
    if (InputStream* in = locate_and_open(loading.files, candidate, 1, 1)) return in;
  }
  return nullptr;
}

bool has_patch_identity(const uint8_t* header) {
  uint8_t expected[PATCH_ID_SIZE] = {};
  std::memcpy(expected + PATCH_MAGIC_SIZE, PATCH_IDENTIFIER, sizeof PATCH_IDENTIFIER);
  for (const char* magic : {PATCH_MAGIC_110, PATCH_MAGIC_100}) {
    std::memcpy(expected, magic, PATCH_MAGIC_SIZE);
    if (std::memcmp(header, expected, PATCH_ID_SIZE) == 0) return true;
  }
  return false;
}

// Checks the header; returns the sample count, or -1 after reporting.
int read_patch_header(const InstrumentLoading& loading, InputStream* in, const char* name) {
  uint8_t header[PATCH_HEADER_SIZE];
  if (read_input(in, header, sizeof header) != sizeof header || !has_patch_identity(header)) {
    message(loading.files->messages, MSG_ERROR, LVL_NORMAL, "%s: not an instrument", name);
    return -1;
  }
  if (header[PATCH_INSTRUMENTS_OFFSET] > 1) {
    message(loading.files->messages, MSG_ERROR, LVL_NORMAL, "Can't handle patches with %d instruments",
            header[PATCH_INSTRUMENTS_OFFSET]);
    return -1;
  }
  if (header[PATCH_LAYERS_OFFSET] > 1) {
    message(loading.files->messages, MSG_ERROR, LVL_NORMAL, "Can't handle instruments with %d layers",
            header[PATCH_LAYERS_OFFSET]);
    return -1;
  }
  return header[PATCH_SAMPLES_OFFSET];
}

// ---- Sample header: panning, modulation, modes and envelope ----

void apply_panning(PatchSample* sp, int balance, const LoadOptions& opt) {
  sp->pan_pos = uint8_t(opt.pan != -1 ? opt.pan & 127 : (balance & 15) * 8 + 4);
}

void apply_tremolo(const InstrumentLoading& loading, PatchSample* sp, const uint8_t* h) {
  if (h[SH_TREM_RATE] == 0 || h[SH_TREM_DEPTH] == 0) {
    sp->trem_depth = 0;
    sp->trem_phase_step = 0;
    sp->trem_sweep_step = 0;
    message(loading.files->messages, MSG_INFO, LVL_DEBUG, " * no tremolo");
    return;
  }
  sp->trem_sweep_step =
      tremolo_sweep_step(h[SH_TREM_SWEEP], loading.output_rate, loading.settings->control_ratio);
  sp->trem_phase_step =
      tremolo_phase_step(h[SH_TREM_RATE], loading.output_rate, loading.settings->control_ratio);
  sp->trem_depth = h[SH_TREM_DEPTH];
  message(loading.files->messages, MSG_INFO, LVL_DEBUG, " * tremolo: sweep %d, phase %d, depth %d",
          sp->trem_sweep_step, sp->trem_phase_step, sp->trem_depth);
}

void apply_vibrato(const InstrumentLoading& loading, PatchSample* sp, const uint8_t* h) {
  if (h[SH_VIB_RATE] == 0 || h[SH_VIB_DEPTH] == 0) {
    sp->vib_depth = 0;
    sp->vib_ctl_ratio = 0;
    sp->vib_sweep_step = 0;
    message(loading.files->messages, MSG_INFO, LVL_DEBUG, " * no vibrato");
    return;
  }
  sp->vib_ctl_ratio = vibrato_control_ratio(h[SH_VIB_RATE], loading.output_rate);
  sp->vib_sweep_step = vibrato_sweep_step(h[SH_VIB_SWEEP], sp->vib_ctl_ratio, loading.output_rate);
  sp->vib_depth = h[SH_VIB_DEPTH];
  message(loading.files->messages, MSG_INFO, LVL_DEBUG, " * vibrato: sweep %d, ctl %d, depth %d",
          sp->vib_sweep_step, sp->vib_ctl_ratio, sp->vib_depth);
}

void apply_loop_rule(PatchSample* sp, const LoadOptions& opt) {
  constexpr uint8_t loop_flags = PSM_LOOP | PSM_BIDIR | PSM_BACKWARD | PSM_SUSTAIN;
  if (sp->mode_bits & PSM_LOOP) sp->mode_bits |= PSM_SUSTAIN;
  if (opt.loop_rule == 1 && (sp->mode_bits & loop_flags)) {
    message(opt.messages, MSG_INFO, LVL_DEBUG, " - Removing loop and/or sustain");
    sp->mode_bits &= uint8_t(~loop_flags);
  }
}

bool envelope_is_weird(const uint8_t* h) {
  bool all_rates_weird = true;
  for (int s = 0; s < ENVELOPE_STAGES; s++)
    all_rates_weird = all_rates_weird && h[SH_ENV_RATES + s] == ENV_RATE_WEIRD;
  return all_rates_weird || h[SH_ENV_OFFSETS + ENVELOPE_STAGES - 1] >= ENV_OFFSET_WEIRD;
}

void apply_envelope_rule(PatchSample* sp, const uint8_t* h, const LoadOptions& opt) {
  if (opt.env_rule == 1) {
    if (sp->mode_bits & PSM_ENVELOPE) message(opt.messages, MSG_INFO, LVL_DEBUG, " - Removing envelope");
    sp->mode_bits &= uint8_t(~PSM_ENVELOPE);
    return;
  }
  if (opt.env_rule == 0) return;
  if (!(sp->mode_bits & (PSM_LOOP | PSM_BIDIR | PSM_BACKWARD))) {
    sp->mode_bits &= uint8_t(~(PSM_SUSTAIN | PSM_ENVELOPE));
    message(opt.messages, MSG_INFO, LVL_DEBUG, " - No loop, removing sustain and envelope");
  } else if (envelope_is_weird(h)) {
    sp->mode_bits &= uint8_t(~PSM_ENVELOPE);
    message(opt.messages, MSG_INFO, LVL_DEBUG, " - Weirdness, removing envelope");
  } else if (!(sp->mode_bits & PSM_SUSTAIN)) {
    sp->mode_bits &= uint8_t(~PSM_ENVELOPE);
    message(opt.messages, MSG_INFO, LVL_DEBUG, " - No sustain, removing envelope");
  }
}

void convert_envelope(const InstrumentLoading& loading, PatchSample* sp, const uint8_t* h) {
  for (int s = 0; s < ENVELOPE_STAGES; s++) {
    sp->env_step[s] = envelope_step(h[SH_ENV_RATES + s], loading.output_rate, loading.settings->control_ratio,
                                    loading.settings->fast_decay);
    sp->env_level[s] = int32_t(h[SH_ENV_OFFSETS + s]) << ENV_LEVEL_SHIFT;
  }
}

// ---- Sample data ----

// Reads count bytes and discards them; 0, or -1 when the stream ended first.
int discard_input(InputStream* in, int64_t count) {
  uint8_t scratch[4096];
  while (count > 0) {
    size_t chunk = size_t(std::min<int64_t>(count, sizeof scratch));
    if (read_input(in, scratch, chunk) != chunk) return -1;
    count -= int64_t(chunk);
  }
  return 0;
}

// Reads the data into a new signed 16-bit buffer (little-endian 16-bit or
// 8-bit in the file, signed or unsigned) followed by PCM_GUARD_SAMPLES zeros.
// Data longer than a 20.12 position can address is cut, the rest read and
// discarded. Returns the sample count, or -1 on a short read.
int32_t read_sample_data(InputStream* in, PatchSample* sp, int32_t data_size) {
  bool wide = sp->mode_bits & PSM_16BIT;
  int bytes_per_value = wide ? 2 : 1;
  int32_t count = std::min(data_size / bytes_per_value, MAX_SAMPLE_FRAMES);
  size_t kept_bytes = size_t(count) * size_t(bytes_per_value);

  sp->pcm = static_cast<int16_t*>(checked_sample_alloc((size_t(count) + PCM_GUARD_SAMPLES) * 2));
  auto* raw = reinterpret_cast<uint8_t*>(sp->pcm);
  if (read_input(in, raw, kept_bytes) != kept_bytes) return -1;
  if (discard_input(in, int64_t(data_size) - int64_t(kept_bytes)) != 0) return -1;

  uint16_t sign_flip = (sp->mode_bits & PSM_UNSIGNED) ? 0x8000 : 0;
  if (wide) {
    if constexpr (std::endian::native == std::endian::little) {
      // The bytes read are already the host's values: only the sign may change.
      if (sign_flip != 0)
        for (int32_t i = 0; i < count; i++) sp->pcm[i] = int16_t(uint16_t(sp->pcm[i]) ^ sign_flip);
    } else {
      for (int32_t i = 0; i < count; i++)
        sp->pcm[i] = int16_t(read_le16(raw + 2 * i) ^ sign_flip);
    }
  } else {
    // Widen in place from the end, so no byte is overwritten before it is read.
    for (int32_t i = count - 1; i >= 0; i--)
      sp->pcm[i] = int16_t(uint16_t(raw[i] << 8) ^ sign_flip);
  }
  for (int g = 0; g < PCM_GUARD_SAMPLES; g++) sp->pcm[count + g] = 0;
  return count;
}

// The share of the 16-bit range the sample's peak leaves unused.
float automatic_gain(const int16_t* pcm, int32_t count) {
  // Branch-free so that it vectorises: patches hold hundreds of thousands of values.
  int16_t peak = 0;
  for (int32_t i = 0; i < count; i++) {
    const int16_t value = pcm[i];
    const int16_t magnitude = value == INT16_MIN ? 0 : int16_t(value < 0 ? -value : value);  // -32768 wraps in 16 bits
    peak = std::max(peak, magnitude);
  }
  return peak == 0 ? 1.0f : float(32768.0 / peak);
}

// Reads and converts one sample (steps in file order); 0, or -1 on a short read
// or an impossible (negative) data size.
int read_sample(const InstrumentLoading& loading, InputStream* in, PatchSample* sp, const char* name,
                const LoadOptions& opt) {
  // The whole header in one read: a stream ending inside a skipped field (name,
  // tune, reserved bytes) is then a short read of this sample like any other.
  uint8_t h[PATCH_SAMPLE_HEADER_SIZE];
  if (read_input(in, h, sizeof h) != sizeof h) return -1;

  uint8_t fractions = h[SH_FRACTIONS];
  int32_t data_size = read_le32(h + SH_DATA_SIZE);
  int64_t loop_start = read_le32(h + SH_LOOP_START);  // bytes of the file's data
  int64_t loop_end = read_le32(h + SH_LOOP_END);
  sp->recorded_rate = read_le16(h + SH_RATE);
  sp->key_low = read_le32(h + SH_KEY_LOW);
  sp->key_high = read_le32(h + SH_KEY_HIGH);
  sp->key_root = read_le32(h + SH_KEY_ROOT);
  if (data_size < 0) return -1;

  apply_panning(sp, h[SH_BALANCE], opt);
  apply_tremolo(loading, sp, h);
  apply_vibrato(loading, sp, h);
  sp->mode_bits = h[SH_MODES];
  sp->fixed_note = int8_t(opt.note != -1 ? opt.note : 0);
  apply_loop_rule(sp, opt);
  apply_envelope_rule(sp, h, opt);
  convert_envelope(loading, sp, h);

  if (!(sp->mode_bits & PSM_16BIT)) {
    loop_start *= 2;
    loop_end *= 2;
  }
  int32_t count = read_sample_data(in, sp, data_size);
  if (count < 0) return -1;
  // From here on sizes are bytes of 16-bit data. Loop points outside the data
  // would send the player past the buffer: keep 0 <= start <= end <= size.
  int64_t size = int64_t(count) * 2;
  loop_end = std::clamp<int64_t>(loop_end, 0, size);
  loop_start = std::clamp<int64_t>(loop_start, 0, loop_end);

  if (sp->mode_bits & PSM_BACKWARD) {
    message(loading.files->messages, MSG_WARNING, LVL_NORMAL, "Reverse loop in %s", name);
    std::reverse(sp->pcm, sp->pcm + count);
    int64_t old_start = loop_start;
    loop_start = size - loop_end;
    loop_end = size - old_start;
    sp->mode_bits = uint8_t((sp->mode_bits & ~PSM_BACKWARD) | PSM_LOOP);
  }

  if (loading.settings->antialiasing) {
    sp->data_end = int32_t(size);  // the filter works on the size in bytes
    sp->loop_from = int32_t(loop_start);
    sp->loop_to = int32_t(loop_end);
    antialias_sample(sp, loading.output_rate, loading.files->messages);
  }

  if (opt.amp != -1) {
    sp->gain = float(opt.amp / 100.0);
  } else {
    sp->gain = automatic_gain(sp->pcm, count);
    message(loading.files->messages, MSG_INFO, LVL_DEBUG, " * volume comp: %f", double(sp->gain));
  }

  sp->data_end = count << FRAC_BITS;
  sp->loop_from = (int32_t(loop_start / 2) << FRAC_BITS) + ((fractions & 15) << 8);
  sp->loop_to = (int32_t(loop_end / 2) << FRAC_BITS) + ((fractions >> 4) << 8);

  if (sp->fixed_note != 0 && !(sp->mode_bits & PSM_LOOP))
    fix_pitch_resample(sp, loading.output_rate, loading.files->messages);

  if (opt.tail_rule == 1) {
    message(loading.files->messages, MSG_INFO, LVL_DEBUG, " - Stripping tail");
    sp->data_end = std::min(sp->loop_to, sp->data_end);  // never beyond the buffer
  }
  return 0;
}

PatchInstrument* new_instrument(int sample_count) {
  auto* instrument = static_cast<PatchInstrument*>(checked_alloc(sizeof(PatchInstrument)));
  size_t list_size = sizeof(PatchSample) * size_t(sample_count);
  instrument->sample_count = sample_count;
  instrument->sample_list = static_cast<PatchSample*>(checked_alloc(list_size));
  std::memset(instrument->sample_list, 0, list_size);  // pcm null until read
  return instrument;
}

}  // namespace

PatchInstrument* read_patch_file(const InstrumentLoading& loading, const char* name, int pan, int amp,
                                 int note, int loop_rule, int env_rule, int tail_rule) {
  if (!name) return nullptr;
  InputStream* in = open_patch(loading, name);
  if (!in) {
    if (loading.missing_is_expected) {
      message(loading.files->messages, MSG_INFO, LVL_VERBOSE, "Instrument `%s' can't be found.", name);
    } else {
      message(loading.files->messages, MSG_ERROR, LVL_NORMAL, "Instrument `%s' can't be found.", name);
    }
    return nullptr;
  }
  message(loading.files->messages, MSG_INFO, LVL_NOISY, "Loading instrument %s",
          loading.files->last_opened_name);

  int sample_count = read_patch_header(loading, in, name);
  if (sample_count < 0) {
    close_input(in);
    return nullptr;
  }

  const LoadOptions options = {pan, amp, note, loop_rule, env_rule, tail_rule, loading.files->messages};
  PatchInstrument* instrument = new_instrument(sample_count);
  for (int i = 0; i < sample_count; i++) {
    if (read_sample(loading, in, &instrument->sample_list[i], name, options) != 0) {
      message(loading.files->messages, MSG_ERROR, LVL_NORMAL, "Error reading sample %d", i);
      release_instrument(instrument);
      close_input(in);
      return nullptr;
    }
  }
  close_input(in);
  return instrument;
}
