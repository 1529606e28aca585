// The block permutation and the encoder's cut as they run, exact to the bit
// to the format: ShuffleBlock, UnshuffleBlock and DecodeBlock, and
// CompleteByte over a run of bytes. While it is permuted a block is
// unpacked to one byte (AVX2) or word (portable) per bit, so that each
// exchange is two loads and two stores with no branch. The draws come from
// several generator lanes side by side: 32 at a time as the exchanges go
// (AVX2), or all 4096 beforehand. The tests hold these against the format's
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
  std::size_t Used = 0;   // input bytes taken
  std::size_t Closed = 0; // blocks closed, whole and not permuted
};

// CompleteByte over a run of `count` bytes, each block that closes built at
// `blocks` (one after the other, BlockSize bytes each) rather than in
// BlockBuffer, until `most` blocks have closed: the same cut. The bytes of
// the block left open stay in BlockBuffer, as CompleteByte leaves them;
// `blocks` may be BlockBuffer itself when `most` is 1. Bytes go in whole
// steps of 32 and 8 while a step keeps the block open, the closing step one
// byte at a time.
BlockCut CompleteBytes(EncoderState& state, const std::uint8_t* data, std::size_t count,
                       std::uint8_t* blocks, std::size_t most);

// The permutation's insides, for the tests and the benchmarks.

// One bit of a block while it is permuted.
using BitWord = std::uint32_t;

// bits[k] = bit k of the 512-byte block (0 or 1), and back; `bits` holds
// 4096 words, aligned to 16 bytes.
void UnpackBlock(const std::uint8_t* block, BitWord* bits);
void PackBlock(const BitWord* bits, std::uint8_t* block);

} // namespace bitshuf
