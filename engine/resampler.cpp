// The resampler: interpolated runs of sample data with loops and vibrato.
#include "engine/engine.h"

int16_t interp_buffer[BLOCK_FRAMES];

const int16_t* fetch_voice_samples(int, int32_t* count) {
  *count = 0;
  return interp_buffer;
}
int32_t step_one_shot(int, int32_t) { return 0; }
int32_t step_forward_loop(int, int32_t) { return 0; }
int32_t step_ping_pong(int, int32_t) { return 0; }
int32_t step_one_shot_vibrato(int, int32_t) { return 0; }
int32_t step_forward_loop_vibrato(int, int32_t) { return 0; }
int32_t step_ping_pong_vibrato(int, int32_t) { return 0; }
int32_t next_vibrato_step(int, int) { return 0; }
int vibrato_slot(int) { return 0; }
