// The program's song control options: tempo factor, transposition, the
// loop's plays and the loop convention, for every song it plays.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "driver/driver.h"
#include "engine/engine.h"

// Hands each song option's value to the engine, whose nonzero result means refusal; that becomes a
// message on stderr and -1, which the option loop counts as an error.
int apply_tempo_option(EngineState& engine, const char* text) {
  char* end = nullptr;
  errno = 0;
  const double factor = std::strtod(text, &end);
  // The whole text must be consumed: "1.5x" stops at the x, an empty string leaves end at text,
  // and "1e999" sets ERANGE.
  const bool number = end != text && *end == '\0' && errno == 0;
  if (!number || choose_tempo_factor(engine, factor) != 0) {
    std::fprintf(stderr, "Tempo factor must be between 0.25 and 4\n");
    return -1;
  }
  return 0;
}

int apply_transpose_option(EngineState& engine, long semitones) {
  if (choose_transpose(engine, semitones) != 0) {
    std::fprintf(stderr, "Transposition must be between -24 and 24\n");
    return -1;
  }
  return 0;
}

int apply_loop_option(EngineState& engine, long count) {
  // Zero, negatives and the LONG_MIN that option_number gives for unreadable text stop here,
  // before the engine is called.
  if (count < 1 || choose_loop_count(engine, count) != 0) {
    std::fprintf(stderr, "Loop count must be 1 or more\n");
    return -1;
  }
  return 0;
}

int apply_loop_style_option(EngineState& engine, const char* name) {
  if (choose_loop_style(engine, name) != 0) {
    std::fprintf(stderr, "Loop style must be auto, markers, cc111, cc110, cc116, cc118 or none\n");
    return -1;
  }
  return 0;
}
