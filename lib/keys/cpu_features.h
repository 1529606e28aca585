// The one place where the fast kernels learn which processor features they
// may use. The x86 paths exist only where the compiler can build them; the
// portable paths serve everything else, the web page included.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) &&                            \
    !defined(FILTER_PORTABLE_KERNELS)
#define FILTER_HAVE_X86_KERNELS 1
#endif

namespace keys {

struct CpuFeatures {
  bool Sse2 = false;
  bool Avx2 = false;
  bool Popcnt = false;
};

// What the processor offers, or nothing once UsePortableKernels was
// called. The processor is asked once per process.
const CpuFeatures& UsableCpuFeatures();

// From now on the kernels take their portable paths, as on a processor
// without the features, so that those paths can be run and tested on any
// machine (the frame calls it when FILTER_PORTABLE_KERNELS asks).
void UsePortableKernels();

} // namespace keys
