// Voice kernels, portable (plain C++) set (see voice_kernel_body.h).
#define KERNEL_LEVEL 0
#define KERNEL_RECORD portable_voice_kernels
#define KERNEL_NAME "portable"
#include "engine/voice_kernel_body.h"
