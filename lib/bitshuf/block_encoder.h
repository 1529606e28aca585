// The balanced block format: the plain stream is cut into pieces of 1 to
// 510 bytes, each completed to a 512-byte block of exactly 2048 one bits by
// a balance byte, a run of 0x00 or 0xFF fill bytes and, in the last block
// only, a pad of "Z". Each block is then permuted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/keys/keys.h"

namespace bitshuf {

inline constexpr std::uint8_t PadByte = 0x5A; // "Z": four one bits, four zero bits

// Every block's one bits: half of its 4096, whatever its data.
inline constexpr std::uint16_t BalancedOnes = 2048;

// The plain bytes of one block: a block that a count closed holds at least
// LeastClosedData, and no block more than MostBlockData.
inline constexpr std::size_t LeastClosedData = 255;
inline constexpr std::size_t MostBlockData = 510;

struct EncoderState {
  std::array<std::uint8_t, keys::BlockSize> BlockBuffer{};
  std::uint16_t BlockPos = 0;
  std::uint16_t OnesCount = 0;
  std::uint16_t ZerosCount = 0;
  std::uint16_t HalfBits = BalancedOnes;
  std::uint16_t CloseThreshold = 2040;
};

std::uint8_t CountOnes(std::uint8_t b);

void ResetBlock(EncoderState& state);

// Appends one plain byte, and closes the block, without permuting it, once
// a count reaches the threshold: balance byte and fill. True when
// BlockBuffer then holds a whole plain block, which the caller permutes
// (ShuffleBlock) and writes before the next byte. CompleteBytes
// (block_kernels.h) does the same over a run of bytes.
bool CompleteByte(EncoderState& state, std::uint8_t b);

// How CompleteByte closes a block whose counts, `onesCount` and
// `zerosCount` with its `position` bytes, reached the threshold: the
// balance byte at `position`, then the fill to the block's end. The state
// gives the threshold and the half; it is not changed.
void CloseCountedBlock(const EncoderState& state, std::uint8_t* block, std::size_t position,
                       unsigned onesCount, unsigned zerosCount);

// Completes the partly filled block (BlockPos 1..509) at the end of input,
// without permuting it: balance byte, fill and "Z" pad.
void CompleteLastBlock(EncoderState& state);

} // namespace bitshuf
