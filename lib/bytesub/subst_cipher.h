// The evolving substitution: every byte passes through a permutation of the
// 256 byte values, shuffled from the key at the start, and the entry used
// is then exchanged with one the key stream picks.
#pragma once

#include <array>
#include <cstdint>

#include "lib/keys/keys.h"

namespace bytesub {

struct SubstCipher {
  // SubstTable[x]: the cipher byte that plain byte x maps to now.
  std::array<std::uint8_t, 256> SubstTable{};
  // InverseTable[c]: the plain byte that cipher byte c stands for now; kept
  // only while deciphering.
  std::array<std::uint8_t, 256> InverseTable{};
};

void SwapBytes(std::uint8_t& a, std::uint8_t& b);

// Identity, then for i = 0..255 exchange entry i with entry Draw(256).
// 256 draws.
void BuildSubstTable(SubstCipher& cipher, keys::KeyStream& keyStream);

// BuildSubstTable, then its inverse. 256 draws.
void BuildInverseTable(SubstCipher& cipher, keys::KeyStream& keyStream);

// One draw each.
std::uint8_t EncodeByte(SubstCipher& cipher, keys::KeyStream& keyStream, std::uint8_t b);
std::uint8_t DecodeByte(SubstCipher& cipher, keys::KeyStream& keyStream, std::uint8_t c);

} // namespace bytesub
