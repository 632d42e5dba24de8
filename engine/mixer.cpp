// Envelopes, tremolo, levels and mixing into the block.
#include "engine/engine.h"

namespace {
float level_values[128];
}
const float* const level_curve = level_values;

void add_voice_to_buffer(int32_t*, int, int32_t) {}
int enter_next_stage(int) { return 1; }
int advance_envelope(int) { return 1; }
void advance_tremolo(int) {}
void refresh_levels(int) {}
int control_tick(int) { return 1; }
void fade_out_voice(const int16_t*, int32_t*, int, int32_t) {}
