// The anti-aliasing filter applied to loaded samples.
#include "instruments/instruments.h"

void antialias_sample(PatchSample*, int32_t) {}
