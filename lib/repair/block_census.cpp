#include "lib/bitshuf/bitshuf.h"
#include "lib/keys/keys.h"
#include "repair.h"

namespace repair {

BoundaryCensus CountBalancedBehindDamage(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t BlockSize = keys::BlockSize;
  BoundaryCensus census;
  // Lost or extra bytes shift the boundaries behind them: the blocks in
  // front stand where the start puts them, those behind where the end does.
  census.Places = (bytes.size() + BlockSize / 2) / BlockSize;
  const std::size_t whole = bytes.size() / BlockSize;
  for (std::size_t k = 0; k < whole; ++k) {
    const std::size_t fromStart = k * BlockSize;
    const std::size_t fromEnd = bytes.size() - (whole - k) * BlockSize;
    if (bitshuf::IsBalancedBlock(bytes.data() + fromStart) ||
        (fromEnd != fromStart && bitshuf::IsBalancedBlock(bytes.data() + fromEnd))) {
      ++census.Balanced;
    }
  }
  return census;
}

bool ShowsBitshufBehindDamage(const BoundaryCensus& census) {
  // As findkey tells bitshuf: at least two intact blocks, and more than
  // half of them.
  constexpr std::size_t LeastBalanced = 2;
  return census.Balanced >= LeastBalanced && 2 * census.Balanced > census.Places;
}

bool MayBeOneDamagedBlock(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t BlockSize = keys::BlockSize;
  if (bytes.size() != BlockSize - 1 && bytes.size() != BlockSize + 1) {
    return false;
  }
  const std::size_t ones = bitshuf::CountSpanOnes(bytes.data(), bytes.size());
  // The byte put back or taken out holds 0 to 8 one bits.
  return bytes.size() < BlockSize
             ? ones + 8 >= bitshuf::BalancedOnes && ones <= bitshuf::BalancedOnes
             : ones >= bitshuf::BalancedOnes && ones <= bitshuf::BalancedOnes + 8;
}

bool RestoresOneBlock(const RescueResult& result) {
  return result.PlainSize() > 0 && result.LostBlocks == 0 && result.Lost == 0 && !result.EndMissing;
}

} // namespace repair
