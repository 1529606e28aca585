// The transposition step: a 512-byte block seen as 4096 bits, bit k being
// bit (k mod 8), counted from the least significant, of byte (k div 8).
// ShuffleBlock and UnshuffleBlock (block_kernels.h) permute it; the rest of
// the house permutes through ShuffleBlocks and DecipherBlock (block_stream.h).
#pragma once

#include <cstdint>

namespace bitshuf {

inline constexpr std::uint16_t BlockBits = 4096;

} // namespace bitshuf
