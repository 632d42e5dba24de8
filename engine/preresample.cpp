// Pre-resampling of fixed-pitch one-shot samples at load time.
#include "engine/engine.h"

void fix_pitch_resample(PatchSample*) {}
