#include "cpu_features.h"

#include <atomic>

namespace keys {

namespace {

std::atomic<bool> PortableChosen{false};

CpuFeatures DetectCpuFeatures() {
  CpuFeatures features;
#ifdef FILTER_HAVE_X86_KERNELS
  __builtin_cpu_init();
  features.Sse2 = __builtin_cpu_supports("sse2") != 0;
  features.Avx2 = __builtin_cpu_supports("avx2") != 0;
  features.Popcnt = __builtin_cpu_supports("popcnt") != 0;
#endif
  return features;
}

} // namespace

const CpuFeatures& UsableCpuFeatures() {
  static const CpuFeatures detected = DetectCpuFeatures();
  static const CpuFeatures portable;
  return PortableChosen.load(std::memory_order_relaxed) ? portable : detected;
}

void UsePortableKernels() { PortableChosen.store(true, std::memory_order_relaxed); }

} // namespace keys
