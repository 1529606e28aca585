#include "block_balance.h"

#include <bit>
#include <cstring>

#include "lib/keys/keys.h"

namespace bitshuf {

namespace {

template <typename CountWord>
std::size_t CountSpanOnesWith(CountWord countWord, const std::uint8_t* bytes, std::size_t count) {
  std::size_t ones = 0;
  std::size_t at = 0;
  for (; at + sizeof(std::uint64_t) <= count; at += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + at, sizeof word);
    ones += static_cast<std::size_t>(countWord(word));
  }
  for (; at < count; ++at) {
    ones += static_cast<std::size_t>(countWord(std::uint64_t{bytes[at]}));
  }
  return ones;
}

#ifdef FILTER_HAVE_X86_KERNELS

__attribute__((target("popcnt"))) std::size_t CountSpanOnesPopcnt(const std::uint8_t* bytes,
                                                                  std::size_t count) {
  return CountSpanOnesWith([](std::uint64_t word) { return __builtin_popcountll(word); }, bytes,
                           count);
}

#endif

} // namespace

std::size_t CountSpanOnes(const std::uint8_t* bytes, std::size_t count) {
#ifdef FILTER_HAVE_X86_KERNELS
  if (keys::UsableCpuFeatures().Popcnt) {
    return CountSpanOnesPopcnt(bytes, count);
  }
#endif
  return CountSpanOnesWith([](std::uint64_t word) { return std::popcount(word); }, bytes, count);
}

bool IsBalancedBlock(const std::uint8_t* block) {
  return IsBalancedCount(CountSpanOnes(block, keys::BlockSize));
}

} // namespace bitshuf
