// The effects' inner loops in eight lanes, compiled for AVX2 (without fused
// multiply-adds, so that they give the baseline loops' floats): the reverb
// network's step and the chorus's voices.
#define REVERB_LANES 8
#define REVERB_NETWORK_STEP reverb_network_step8
#define REVERB_DIFFUSE reverb_diffuse8
#include "engine/reverb_network_body.h"

#define CHORUS_VOICES_STEP chorus_voices8
#include "engine/chorus_voices_body.h"
