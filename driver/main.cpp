// Process entry: the program's synthesizer, made here and played by the
// start-up sequence.
#include <cstdio>

#include "driver/driver.h"
#include "engine/synth.h"
#include "output/output.h"

int main(int argc, char** argv) {
  Synth* synth = new_synth(&device_output);
  if (!synth) {
    std::fputs("Out of memory\n", stderr);
    return EXIT_ALLOC_FAILURE;
  }
  select_synth_output(synth, &device_output);  // the registry's record, which -O options edit
  const int status = quavelin_main(synth, argc, argv);
  delete_synth(synth);
  return status;
}
