// The evolving substitution: every byte passes through a permutation of the
// 256 byte values, shuffled from the key at the start, and the entry used
// is then exchanged with one the key stream picks. The tables are built and
// runs of bytes go through them in subst_kernels.h; deciphering one byte at
// a time, as rescue's repairs try each guess, is here.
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

// p = InverseTable[c]; j = Draw(256); k = SubstTable[j]; exchanges
// InverseTable[c] and InverseTable[k], then SubstTable[p] and SubstTable[j].
// Returns p. One draw. DecodeBytes does the same over a run of bytes.
std::uint8_t DecodeByte(SubstCipher& cipher, keys::KeyStream& keyStream, std::uint8_t c);

} // namespace bytesub
