#include "key_lanes.h"

#include <cstring>

#include "cpu_features.h"

#ifdef FILTER_HAVE_X86_KERNELS
#include <immintrin.h>
#endif

namespace keys {

namespace {

// Lanes of the portable form; four multiplications in flight are enough to
// hide their latency.
constexpr std::size_t PortableLanes = 4;

// The states of the next `lanes` draws, one per lane.
void StartLanes(std::uint32_t seed, std::uint32_t* states, std::size_t lanes) {
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    seed = seed * KeyMultiplier + KeyIncrement;
    states[lane] = seed;
  }
}

template <typename Value>
std::size_t DrawPortable(KeyStream& keyStream, std::uint32_t mask, Value* draws,
                         std::size_t count) {
  constexpr KeyStep Round = ComposeSteps(PortableLanes);
  const std::size_t rounds = count / PortableLanes;
  if (rounds == 0) {
    return 0;
  }
  std::uint32_t state[PortableLanes];
  StartLanes(keyStream.KeySeed, state, PortableLanes);
  std::uint32_t seed = keyStream.KeySeed; // the state of the last draw made
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t lane = 0; lane < PortableLanes; ++lane) {
      draws[round * PortableLanes + lane] = static_cast<Value>((state[lane] >> 16u) & mask);
      seed = state[lane];
      state[lane] = Round.Apply(state[lane]);
    }
  }
  keyStream.KeySeed = seed;
  return rounds * PortableLanes;
}

#ifdef FILTER_HAVE_X86_KERNELS

// 32 draws a round, stored as 16-bit values: four registers of states, so
// that four multiplications are in flight (with two, a block's 4096 draws
// took 0.43 us, the wait on each multiplication setting the pace).
__attribute__((target("avx2"))) std::size_t DrawAvx2(KeyStream& keyStream, std::uint32_t mask,
                                                     std::uint16_t* draws, std::size_t count) {
  constexpr std::size_t Lanes = 32;
  constexpr KeyStep Round = ComposeSteps(Lanes);
  const std::size_t rounds = count / Lanes;
  if (rounds == 0) {
    return 0;
  }
  alignas(32) std::uint32_t states[Lanes];
  StartLanes(keyStream.KeySeed, states, Lanes);
  __m256i lane[4];
  for (std::size_t v = 0; v < 4; ++v) {
    lane[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(states + 8 * v));
  }
  const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(Round.Multiplier));
  const __m256i increment = _mm256_set1_epi32(static_cast<int>(Round.Increment));
  const __m256i masks = _mm256_set1_epi32(static_cast<int>(mask));
  __m256i last = lane[3];
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t pair = 0; pair < 2; ++pair) {
      const __m256i a = _mm256_and_si256(_mm256_srli_epi32(lane[2 * pair], 16), masks);
      const __m256i b = _mm256_and_si256(_mm256_srli_epi32(lane[2 * pair + 1], 16), masks);
      // The pack interleaves the 128-bit halves; the permute restores order.
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(draws + round * Lanes + 16 * pair), packed);
    }
    last = lane[3];
    for (std::size_t v = 0; v < 4; ++v) {
      lane[v] = _mm256_add_epi32(_mm256_mullo_epi32(lane[v], multiplier), increment);
    }
  }
  keyStream.KeySeed = static_cast<std::uint32_t>(_mm256_extract_epi32(last, 7));
  return rounds * Lanes;
}

// 32 draws a round, stored as bytes.
__attribute__((target("avx2"))) std::size_t DrawAvx2(KeyStream& keyStream, std::uint32_t mask,
                                                     std::uint8_t* draws, std::size_t count) {
  constexpr std::size_t Lanes = 32;
  constexpr KeyStep Round = ComposeSteps(Lanes);
  const std::size_t rounds = count / Lanes;
  if (rounds == 0) {
    return 0;
  }
  alignas(32) std::uint32_t states[Lanes];
  StartLanes(keyStream.KeySeed, states, Lanes);
  __m256i lane[4];
  for (std::size_t v = 0; v < 4; ++v) {
    lane[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(states + 8 * v));
  }
  const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(Round.Multiplier));
  const __m256i increment = _mm256_set1_epi32(static_cast<int>(Round.Increment));
  const __m256i masks = _mm256_set1_epi32(static_cast<int>(mask));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m256i last = lane[3];
  for (std::size_t round = 0; round < rounds; ++round) {
    __m256i value[4];
    for (std::size_t v = 0; v < 4; ++v) {
      value[v] = _mm256_and_si256(_mm256_srli_epi32(lane[v], 16), masks);
    }
    const __m256i words01 = _mm256_packus_epi32(value[0], value[1]);
    const __m256i words23 = _mm256_packus_epi32(value[2], value[3]);
    const __m256i packed =
        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words01, words23), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(draws + round * Lanes), packed);
    last = lane[3];
    for (std::size_t v = 0; v < 4; ++v) {
      lane[v] = _mm256_add_epi32(_mm256_mullo_epi32(lane[v], multiplier), increment);
    }
  }
  keyStream.KeySeed = static_cast<std::uint32_t>(_mm256_extract_epi32(last, 7));
  return rounds * Lanes;
}

#endif

template <typename Value>
void DrawManyOf(KeyStream& keyStream, std::uint16_t range, Value* draws, std::size_t count) {
  const std::uint32_t mask = range - 1u;
  std::size_t done = 0;
#ifdef FILTER_HAVE_X86_KERNELS
  if (UsableCpuFeatures().Avx2) {
    done = DrawAvx2(keyStream, mask, draws, count);
  }
#endif
  if (done == 0) {
    done = DrawPortable(keyStream, mask, draws, count);
  }
  for (; done < count; ++done) {
    draws[done] = static_cast<Value>(keyStream.Draw(range));
  }
}

} // namespace

void DrawMany(KeyStream& keyStream, std::uint16_t range, std::uint8_t* draws, std::size_t count) {
  DrawManyOf(keyStream, range, draws, count);
}

void DrawMany(KeyStream& keyStream, std::uint16_t range, std::uint16_t* draws, std::size_t count) {
  DrawManyOf(keyStream, range, draws, count);
}

} // namespace keys
