// Voice kernels, SSE2 set (see voice_kernel_body.h).
#if defined(__x86_64__) || defined(__i386__)
#define KERNEL_LEVEL 1
#define KERNEL_RECORD sse2_voice_kernels
#define KERNEL_NAME "sse2"
#include "engine/voice_kernel_body.h"
#endif
