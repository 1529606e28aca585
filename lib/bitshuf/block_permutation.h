// The transposition step: a 512-byte block seen as 4096 bits, bit k being
// bit (k mod 8), counted from the least significant, of byte (k div 8).
#pragma once

#include <cstdint>

#include "lib/keys/keys.h"

namespace bitshuf {

inline constexpr std::uint16_t BlockBits = 4096;

// Exchanges bits i and j (0..4095) of the block.
void SwapBits(std::uint8_t* block, std::uint16_t i, std::uint16_t j);

// For i = 0..4095: exchanges bit i with bit Draw(4096). 4096 draws.
void ShuffleBlock(std::uint8_t* block, keys::KeyStream& keyStream);

// Makes the same 4096 draws, then undoes the exchanges in reverse order.
void UnshuffleBlock(std::uint8_t* block, keys::KeyStream& keyStream);

} // namespace bitshuf
