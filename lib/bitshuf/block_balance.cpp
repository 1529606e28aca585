#include "block_balance.h"

#include <bit>
#include <cstring>

#include "lib/keys/keys.h"

namespace bitshuf {

namespace {

template <typename CountWord>
std::size_t CountBlockOnesWith(CountWord countWord, const std::uint8_t* block) {
  std::size_t ones = 0;
  for (std::size_t at = 0; at < keys::BlockSize; at += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, block + at, sizeof word);
    ones += static_cast<std::size_t>(countWord(word));
  }
  return ones;
}

std::size_t CountBlockOnesPortable(const std::uint8_t* block) {
  return CountBlockOnesWith([](std::uint64_t word) { return std::popcount(word); }, block);
}

#ifdef FILTER_HAVE_X86_KERNELS

__attribute__((target("popcnt"))) std::size_t CountBlockOnesPopcnt(const std::uint8_t* block) {
  return CountBlockOnesWith([](std::uint64_t word) { return __builtin_popcountll(word); }, block);
}

#endif

} // namespace

bool IsBalancedBlock(const std::uint8_t* block) {
#ifdef FILTER_HAVE_X86_KERNELS
  if (keys::UsableCpuFeatures().Popcnt) {
    return IsBalancedCount(CountBlockOnesPopcnt(block));
  }
#endif
  return IsBalancedCount(CountBlockOnesPortable(block));
}

} // namespace bitshuf
