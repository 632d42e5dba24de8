// The patch file loader.
#include "instruments/instruments.h"

PatchInstrument* read_patch_file(const char*, int, int, int, int, int, int) { return nullptr; }
