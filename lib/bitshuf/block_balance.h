// The mark of every block of an enciphered stream: its 512 bytes hold
// exactly BalancedOnes one bits, whatever the key. A block that does not is
// damaged, or no bitshuf block at all; a block of noise passes about once
// in 80.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block_encoder.h"

namespace bitshuf {

// Whether a 512-byte block of `ones` one bits is balanced: for callers that
// count a window sliding over the bytes, where recounting each block would
// cost 512 bytes a step.
constexpr bool IsBalancedCount(std::size_t ones) { return ones == BalancedOnes; }

// The one bits of the `count` bytes at `bytes`, counted a word at a time,
// with the processor's population count where it has one.
std::size_t CountSpanOnes(const std::uint8_t* bytes, std::size_t count);

// Whether the 512 bytes at `block` are balanced.
bool IsBalancedBlock(const std::uint8_t* block);

} // namespace bitshuf
