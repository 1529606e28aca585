#include "cpu_features.h"

#include <cstdlib>
#include <string_view>

namespace filter {

namespace {

bool PortableForced() {
  const char* value = std::getenv("FILTER_PORTABLE_KERNELS");
  return value != nullptr && !std::string_view(value).empty() && std::string_view(value) != "0";
}

CpuFeatures DetectCpuFeatures() {
  CpuFeatures features;
  if (PortableForced()) {
    return features;
  }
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
  static const CpuFeatures features = DetectCpuFeatures();
  return features;
}

} // namespace filter
