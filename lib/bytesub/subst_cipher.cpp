#include "subst_cipher.h"

#include <utility>

namespace bytesub {

void SwapBytes(std::uint8_t& a, std::uint8_t& b) { std::swap(a, b); }

std::uint8_t DecodeByte(SubstCipher& cipher, keys::KeyStream& keyStream, std::uint8_t c) {
  const std::uint8_t p = cipher.InverseTable[c];
  const std::uint16_t j = keyStream.Draw(256);
  const std::uint8_t k = cipher.SubstTable[j];
  SwapBytes(cipher.InverseTable[c], cipher.InverseTable[k]);
  SwapBytes(cipher.SubstTable[p], cipher.SubstTable[j]);
  return p;
}

} // namespace bytesub
