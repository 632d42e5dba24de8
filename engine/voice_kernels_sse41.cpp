// Voice kernels, SSE4.1 set; compiled with -msse4.1 (see voice_kernel_body.h).
#if defined(__x86_64__) || defined(__i386__)
#define KERNEL_LEVEL 2
#define KERNEL_RECORD sse41_voice_kernels
#define KERNEL_NAME "sse41"
#include "engine/voice_kernel_body.h"
#endif
