#include <algorithm>
#include <optional>

#include "lib/bitshuf/bitshuf.h"
#include "lib/keys/keys.h"
#include "repair.h"

namespace repair {

namespace {

constexpr std::size_t BlockSize = keys::BlockSize;
// How far one damage moves the boundaries behind it: a few bytes lost or
// added (a carriage return a transfer took out with its pair, a byte lost
// or doubled).
constexpr std::size_t LargestShift = 8;
// A boundary moved is taken only where this many blocks in a row are
// balanced there: noise gives that at one of the 16 places tried about
// once in 30,000 block places.
constexpr std::size_t BlocksToMove = 3;

bool HoldsBalancedBlocks(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    if (at + (k + 1) * BlockSize > bytes.size() ||
        !bitshuf::IsBalancedBlock(bytes.data() + at + k * BlockSize)) {
      return false;
    }
  }
  return true;
}

// The boundary near `at` (at most LargestShift bytes either way, not `at`
// itself) where BlocksToMove balanced blocks stand, if any. The window's
// one bits slide a byte at a time, so that noise, which fails at every
// place, costs two blocks' counts a place, not seventeen.
std::optional<std::size_t> FindMovedBoundary(std::span<const std::uint8_t> bytes, std::size_t at) {
  const std::size_t first = at > LargestShift ? at - LargestShift : 0;
  const std::size_t last = std::min(at + LargestShift, bytes.size() - BlockSize);
  if (first > last || bytes.size() < BlockSize) {
    return std::nullopt;
  }
  std::size_t ones = bitshuf::CountSpanOnes(bytes.data() + first, BlockSize);
  for (std::size_t place = first;; ++place) {
    if (place != at && bitshuf::IsBalancedCount(ones) &&
        HoldsBalancedBlocks(bytes, place, BlocksToMove)) {
      return place;
    }
    if (place == last) {
      return std::nullopt;
    }
    ones = ones + bitshuf::CountOnes(bytes[place + BlockSize]) - bitshuf::CountOnes(bytes[place]);
  }
}

} // namespace

BoundaryCensus CountBalancedBehindDamage(std::span<const std::uint8_t> bytes) {
  BoundaryCensus census;
  // Lost or extra bytes shift the boundaries behind them: the blocks in
  // front stand where the start puts them, those behind where the end does,
  // and those between where the damage before them moved them, followed
  // from the start.
  census.Places = (bytes.size() + BlockSize / 2) / BlockSize;
  const std::size_t whole = bytes.size() / BlockSize;
  std::size_t followed = 0; // where the next block stands, followed from the start
  bool allAtStart = whole > 0 && bytes.size() % BlockSize == 0;
  for (std::size_t k = 0; k < whole; ++k) {
    const std::size_t fromStart = k * BlockSize;
    const std::size_t fromEnd = bytes.size() - (whole - k) * BlockSize;
    const bool atStart = bitshuf::IsBalancedBlock(bytes.data() + fromStart);
    allAtStart = allAtStart && atStart;
    bool balanced =
        atStart || (fromEnd != fromStart && bitshuf::IsBalancedBlock(bytes.data() + fromEnd));
    if (followed + BlockSize <= bytes.size()) {
      if (followed != fromStart && followed != fromEnd &&
          bitshuf::IsBalancedBlock(bytes.data() + followed)) {
        balanced = true;
      } else if (!bitshuf::IsBalancedBlock(bytes.data() + followed)) {
        if (const std::optional<std::size_t> moved = FindMovedBoundary(bytes, followed)) {
          followed = *moved;
          balanced = true;
        }
      }
    }
    followed += BlockSize;
    if (balanced) {
      ++census.Balanced;
    }
  }
  census.EveryBlockInPlace = allAtStart;
  return census;
}

bool ShowsBitshufBehindDamage(const BoundaryCensus& census) {
  // As findkey tells bitshuf: at least two intact blocks, and more than
  // half of them.
  // A file of whole blocks, each balanced, is bitshuf as findkey tells it
  // too, however few they are.
  constexpr std::size_t LeastBalanced = 2;
  return census.EveryBlockInPlace ||
         (census.Balanced >= LeastBalanced && 2 * census.Balanced > census.Places);
}

bool MayBeOneDamagedBlock(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != BlockSize - 1 && bytes.size() != BlockSize + 1) {
    return false;
  }
  const std::size_t ones = bitshuf::CountSpanOnes(bytes.data(), bytes.size());
  // The byte put back or taken out holds 0 to 8 one bits.
  return bytes.size() < BlockSize
             ? ones + 8 >= bitshuf::BalancedOnes && ones <= bitshuf::BalancedOnes
             : ones >= bitshuf::BalancedOnes && ones <= bitshuf::BalancedOnes + 8;
}

bool MayBeCutBehindOneBlock(const TransferRepair& transfer) {
  const std::vector<std::uint8_t>& bytes = transfer.Bytes;
  return transfer.CutAtEndOfText && bytes.size() > BlockSize && bytes.size() < 2 * BlockSize &&
         bitshuf::IsBalancedBlock(bytes.data());
}

bool RestoresBlockBeforeCut(const RescueResult& result) {
  // The cut block is the one block lost; a block before it held at least
  // LeastClosedData plain bytes.
  return result.PlainSize() >= bitshuf::LeastClosedData && result.Uncertain == 0 &&
         result.Lost == 0 && result.LostBlocks == 1 && result.EndMissing;
}

bool RestoresOneBlock(const RescueResult& result) {
  return result.PlainSize() > 0 && result.LostBlocks == 0 && result.Lost == 0 && !result.EndMissing;
}

} // namespace repair
