// The reverb network's step in eight lanes, compiled for AVX2 (without fused
// multiply-adds, so that it gives the four-lane step's floats).
#define REVERB_LANES 8
#define REVERB_NETWORK_STEP reverb_network_step8
#include "engine/reverb_network_body.h"
