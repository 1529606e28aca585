// The block permutation and the encoder's cut as they run, exact to the bit
// to the format: ShuffleBlock, UnshuffleBlock and DecodeBlock, and
// CompleteByte over a run of bytes. While it is permuted a block is
// unpacked to one word per bit, so that each exchange is two loads and two
// stores with no branch; the 4096 draws are made beforehand, several
// generator lanes side by side. The tests hold these against the format's
// steps written out one at a time (tests/support/format_reference.h).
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

// For i = 0..4095: exchanges bit i with bit Draw(4096). 4096 draws.
void ShuffleBlock(std::uint8_t* block, keys::KeyStream& keyStream);

// Makes the same 4096 draws, then undoes the exchanges in reverse order.
void UnshuffleBlock(std::uint8_t* block, keys::KeyStream& keyStream);

// Unpermutes the block in place (4096 draws) and scans it (ScanBlock); the
// data are its first bytes.
std::optional<std::size_t> DecodeBlock(std::uint8_t* block, keys::KeyStream& keyStream);

struct BlockCut {
  std::size_t Used = 0; // input bytes taken into the block
  bool Closed = false;  // BlockBuffer holds a whole plain block, not permuted
};

// CompleteByte over a run of `count` bytes: the same cut, stopping after
// the byte that closes a block, or earlier: the caller calls again with the
// rest. Bytes go in whole 8-byte words while a word keeps the block open,
// the word that would close it through CompleteByte itself.
BlockCut CompleteBytes(EncoderState& state, const std::uint8_t* data, std::size_t count);

// The permutation's insides, for the tests and the benchmarks.

// One bit of a block while it is permuted.
using BitWord = std::uint32_t;

// bits[k] = bit k of the 512-byte block (0 or 1), and back; `bits` holds
// 4096 words, aligned to 16 bytes.
void UnpackBlock(const std::uint8_t* block, BitWord* bits);
void PackBlock(const BitWord* bits, std::uint8_t* block);

} // namespace bitshuf
