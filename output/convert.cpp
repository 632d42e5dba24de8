// Sample converters from the engine's 32-bit blocks to the output formats.
#include "output/output.h"

void to_s8(const int32_t*, int32_t, void*) {}
void to_u8(const int32_t*, int32_t, void*) {}
void to_s16(const int32_t*, int32_t, void*) {}
void to_u16(const int32_t*, int32_t, void*) {}
void to_s16_swapped(const int32_t*, int32_t, void*) {}
void to_u16_swapped(const int32_t*, int32_t, void*) {}
void to_ulaw(const int32_t*, int32_t, void*) {}
uint8_t ulaw_byte(int) { return 0; }
SampleConverter choose_converter(int32_t) { return to_s16; }
int bytes_per_value(int32_t) { return 2; }
int32_t values_in_frames(int32_t format, int32_t frames) {
  return (format & FMT_MONO) ? frames : frames * 2;
}
