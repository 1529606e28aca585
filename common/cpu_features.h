// The one place where the fast kernels learn which processor features they
// may use. The x86 paths exist only where the compiler can build them; the
// portable paths serve everything else, the web page included.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) &&                            \
    !defined(FILTER_PORTABLE_KERNELS)
#define FILTER_HAVE_X86_KERNELS 1
#endif

namespace filter {

struct CpuFeatures {
  bool Sse2 = false;
  bool Avx2 = false;
  bool Popcnt = false;
};

// What the processor offers, or nothing when FILTER_PORTABLE_KERNELS is set
// in the environment (to anything but "0" or ""), so that the portable
// kernels can be run and tested on any machine. Read once per process.
const CpuFeatures& UsableCpuFeatures();

} // namespace filter
