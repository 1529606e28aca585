// Fast forms of the block routines, exact to the bit: the same draws in the
// same order, the same exchanges and the same cuts as ShuffleBlock,
// UnshuffleBlock, DecodeBlock and CompleteByte, which stay as the reference.
// While it is permuted a block is unpacked to one word per bit, so that each
// exchange is two loads and two stores with no branch; the 4096 draws are
// made beforehand, several generator lanes side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "block_decoder.h"
#include "block_encoder.h"
#include "block_permutation.h"
#include "block_trace.h"
#include "lib/keys/keys.h"

namespace bitshuf {

// One bit of a block while it is permuted.
using BitWord = std::uint32_t;

// bits[k] = bit k of the 512-byte block (0 or 1), and back; `bits` holds
// 4096 words, aligned to 16 bytes.
void UnpackBlock(const std::uint8_t* block, BitWord* bits);
void PackBlock(const BitWord* bits, std::uint8_t* block);

void ShuffleBlockFast(std::uint8_t* block, keys::KeyStream& keyStream);
void UnshuffleBlockFast(std::uint8_t* block, keys::KeyStream& keyStream);
std::optional<std::size_t> DecodeBlockFast(std::uint8_t* block, keys::KeyStream& keyStream);

struct BlockCut {
  std::size_t Used = 0; // input bytes taken into the block
  bool Closed = false;  // BlockBuffer holds a whole plain block, not permuted
};

// CompleteByte over `count` bytes, stopping after the byte that closes a
// block, or earlier: the caller calls again with the rest. Bytes go in
// whole 8-byte words while a word keeps the block open.
BlockCut CompleteBytes(EncoderState& state, const std::uint8_t* data, std::size_t count);

} // namespace bitshuf
