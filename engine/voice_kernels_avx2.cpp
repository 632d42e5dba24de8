// Voice kernels, AVX2 set; compiled with -mavx2 (see voice_kernel_body.h).
#if defined(__x86_64__) || defined(__i386__)
#define KERNEL_LEVEL 3
#define KERNEL_RECORD avx2_voice_kernels
#define KERNEL_NAME "avx2"
#include "engine/voice_kernel_body.h"
#endif
