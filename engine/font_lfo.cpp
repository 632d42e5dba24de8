// The font voice's two LFOs: a triangle each, with its delay, from the
// generators at the note-on (their values per step are inline in
// font_voice_internal.h, as each control period reads them).
#include "engine/font_voice_internal.h"

void setup_lfo(FontLfo* lfo, float delay_timecents, float frequency_cents, float rate) {
  lfo->delay = int32_t(timecents_to_seconds(clampf(delay_timecents, -12000.0f, 5000.0f)) * rate);
  lfo->phase = 0.0f;
  lfo->step = cents_to_hertz(clampf(frequency_cents, -16000.0f, 4500.0f)) / rate;
}
