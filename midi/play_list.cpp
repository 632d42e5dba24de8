// Play list construction: ticks to output samples, bank and program tracking,
// instrument marking.
#include "midi/midi.h"

void set_tick_rate(int32_t, int) {}
PlayEvent* build_play_list(int, int*, int32_t*) { return nullptr; }
