// Chooses the voice kernel set by what this CPU runs, once, at the first use.
#include "engine/voice_kernels.h"

#include <atomic>
#include <cstring>

#include "engine/engine.h"
#include "instruments/instruments.h"

#if defined(__x86_64__) || defined(__i386__)
#define KERNELS_X86 1
extern const VoiceKernels sse2_voice_kernels;
extern const VoiceKernels sse41_voice_kernels;
extern const VoiceKernels avx2_voice_kernels;
extern const VoiceKernels avx512_voice_kernels;
#endif
extern const VoiceKernels portable_voice_kernels;

namespace {

static_assert(FRAC_BITS == 12, "the kernels' positions are 20.12 fixed point");

bool cpu_runs(int set) {
  switch (set) {
    case KERNELS_PORTABLE: return true;
#if defined(KERNELS_X86)
    case KERNELS_SSE2: return __builtin_cpu_supports("sse2");
    case KERNELS_SSE41: return __builtin_cpu_supports("sse4.1");
    case KERNELS_AVX2: return __builtin_cpu_supports("avx2");
    case KERNELS_AVX512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#endif
    default: return false;
  }
}

const VoiceKernels* built_set(int set) {
  switch (set) {
    case KERNELS_PORTABLE: return &portable_voice_kernels;
#if defined(KERNELS_X86)
    case KERNELS_SSE2: return &sse2_voice_kernels;
    case KERNELS_SSE41: return &sse41_voice_kernels;
    case KERNELS_AVX2: return &avx2_voice_kernels;
    case KERNELS_AVX512: return &avx512_voice_kernels;
#endif
    default: return nullptr;
  }
}

// Null until the first use picks the widest set.
std::atomic<const VoiceKernels*> chosen{nullptr};

}  // namespace

const VoiceKernels* kernel_set(int set) { return cpu_runs(set) ? built_set(set) : nullptr; }

int best_kernel_set() {
  for (int set = KERNEL_SET_COUNT - 1; set > KERNELS_PORTABLE; set--)
    if (kernel_set(set)) return set;
  return KERNELS_PORTABLE;
}

int use_kernel_set(int set) {
  const VoiceKernels* kernels = kernel_set(set);
  if (!kernels) return -1;
  chosen.store(kernels, std::memory_order_relaxed);
  return 0;
}

int kernel_set_named(const char* name) {
  static constexpr const char* names[KERNEL_SET_COUNT] = {"portable", "sse2", "sse41", "avx2", "avx512"};
  for (int set = 0; set < KERNEL_SET_COUNT; set++)
    if (name && std::strcmp(name, names[set]) == 0) return set;
  return -1;
}

int limit_kernel_sets(int widest) {
  int set = widest < KERNEL_SET_COUNT ? widest : KERNEL_SET_COUNT - 1;
  while (set > KERNELS_PORTABLE && !kernel_set(set)) set--;
  use_kernel_set(set < KERNELS_PORTABLE ? KERNELS_PORTABLE : set);
  return set < KERNELS_PORTABLE ? KERNELS_PORTABLE : set;
}

int limit_voice_kernels(const char* name) {
  const int set = kernel_set_named(name);
  if (set < 0) return -1;
  limit_kernel_sets(set);
  return 0;
}

const VoiceKernels& voice_kernels() {
  const VoiceKernels* kernels = chosen.load(std::memory_order_relaxed);
  if (kernels) return *kernels;
  kernels = kernel_set(best_kernel_set());
  chosen.store(kernels, std::memory_order_relaxed);
  return *kernels;
}
