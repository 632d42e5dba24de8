// Voice kernels, AVX-512 set; compiled with -mavx512f -mavx512bw (see
// voice_kernel_body.h) and without contracted multiply-adds, so the SoundFont
// kernels give the other sets' floats.
#if defined(__x86_64__) || defined(__i386__)
#define KERNEL_LEVEL 4
#define KERNEL_RECORD avx512_voice_kernels
#define KERNEL_NAME "avx512"
// GCC 12's own AVX-512 intrinsics start from an undefined vector it then warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "engine/voice_kernel_body.h"
#pragma GCC diagnostic pop
#endif
