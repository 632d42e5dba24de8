// Pre-resampling of fixed-pitch one-shot samples at load time: the data is
// converted once to the output rate at the pitch of the sample's fixed note,
// so the player can hand it on sample for sample.
//
// Choices where the conversion has no natural answer:
// - a neighbour of the cubic outside the old data is the nearest edge sample;
// - the last new sample (M - 1), which the steps do not reach, copies M - 2;
// - cubic results outside 16 bits keep their low 16 bits;
// - a sample that would have fewer than 3 new samples, or more than a 20.12
//   position can address, is left as it was (it then plays through the
//   ordinary resampler).
#include <cmath>
#include <cstdlib>

#include "base/files.h"
#include "base/sample_memory.h"
#include "instruments/instruments_internal.h"
#include "output/output.h"
#include "base/message.h"

namespace {

// Each name in a 3-byte slot.
constexpr char note_names[12][3] = {"C", "C#", "D", "D#", "E", "F",
                                    "F#", "G", "G#", "A", "A#", "B"};
constexpr int32_t MIN_NEW_SAMPLES = 3;

struct OldData {
  const int16_t* pcm;
  int32_t count;
  int16_t at(int32_t index) const {  // the nearest edge sample outside the data
    if (index < 0) return pcm[0];
    if (index >= count) return pcm[count - 1];
    return pcm[index];
  }
};

// The cubic through the samples at -1, 0, 1 and 2 around position p (20.12),
// truncated toward zero and wrapped to 16 bits.
int16_t cubic_at(const OldData& old, int32_t p) {
  int32_t i = p >> FRAC_BITS;
  double x = (p & FRAC_MASK) / double(FRAC_ONE);
  double ym = old.at(i - 1), y0 = old.at(i), y1 = old.at(i + 1), y2 = old.at(i + 2);
  double value = y0 + (x / 6.0) * (6 * y1 - 2 * ym - 3 * y0 - y2 +
                                   x * (3 * (ym - 2 * y0 + y1) + x * (3 * (y0 - y1) - ym + y2)));
  return int16_t(int32_t(value));
}

// The player's linear interpolation at position p (20.12).
int16_t linear_at(const OldData& old, int32_t p) {
  int32_t i = p >> FRAC_BITS;
  int32_t x = old.at(i);
  if ((p & FRAC_MASK) == 0) return int16_t(x);
  int32_t y = old.at(i + 1);
  return int16_t(x + (((y - x) * (p & FRAC_MASK)) >> FRAC_BITS));
}

// A loop point scaled like the data; it cannot lie past the new end (the
// sample does not loop, but the tail rule may still cut at it).
int32_t scaled_position(int32_t position, double ratio, int32_t length) {
  double scaled = position / ratio;
  return scaled < length ? int32_t(scaled) : length;
}

}  // namespace

void fix_pitch_resample(PatchSample* sample, int32_t output_rate, const MessageTarget* messages) {
  int note = sample->fixed_note & 127;
  message(messages, MSG_INFO, LVL_NOISY, " * pre-resampling for note %d (%s%d)", note, note_names[note % 12],
          note / 12);

  // Step, in old samples, of one output sample.
  double ratio = playback_ratio(sample, key_freq_table[note], output_rate);
  double new_end = sample->data_end / ratio;
  if (!(new_end >= double(MIN_NEW_SAMPLES << FRAC_BITS)) ||
      new_end >= double(int64_t(MAX_SAMPLE_FRAMES + 1) << FRAC_BITS))
    return;  // also catches a zero or infinite ratio from a zero rate or root

  int32_t length = int32_t(new_end);  // 20.12
  int32_t count = length >> FRAC_BITS;
  const OldData old = {sample->pcm, sample->data_end >> FRAC_BITS};
  int32_t step = (sample->data_end - FRAC_ONE) / (count - 1);

  auto* pcm = static_cast<int16_t*>(checked_sample_alloc((size_t(count) + PCM_GUARD_SAMPLES) * 2));
  pcm[0] = old.at(0);
  for (int32_t k = 1; k <= count - 3; k++) pcm[k] = cubic_at(old, k * step);
  pcm[count - 2] = linear_at(old, (count - 2) * step);
  pcm[count - 1] = pcm[count - 2];
  for (int g = 0; g < PCM_GUARD_SAMPLES; g++) pcm[count + g] = 0;

  sample->data_end = length;
  sample->loop_from = scaled_position(sample->loop_from, ratio, length);
  sample->loop_to = scaled_position(sample->loop_to, ratio, length);
  sample_memory_free(sample->pcm);
  sample->pcm = pcm;
  sample->recorded_rate = 0;
}
