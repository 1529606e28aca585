#include "subst_cipher.h"

#include <utility>

namespace bytesub {

void SwapBytes(std::uint8_t& a, std::uint8_t& b) { std::swap(a, b); }

void BuildSubstTable(SubstCipher& cipher, keys::KeyStream& keyStream) {
  for (unsigned i = 0; i < 256; ++i) {
    cipher.SubstTable[i] = static_cast<std::uint8_t>(i);
  }
  // The partner comes from the whole table every time, not from i..255.
  for (unsigned i = 0; i < 256; ++i) {
    const std::uint16_t j = keyStream.Draw(256);
    SwapBytes(cipher.SubstTable[i], cipher.SubstTable[j]);
  }
}

void BuildInverseTable(SubstCipher& cipher, keys::KeyStream& keyStream) {
  BuildSubstTable(cipher, keyStream);
  for (unsigned i = 0; i < 256; ++i) {
    cipher.InverseTable[cipher.SubstTable[i]] = static_cast<std::uint8_t>(i);
  }
}

std::uint8_t EncodeByte(SubstCipher& cipher, keys::KeyStream& keyStream, std::uint8_t b) {
  const std::uint8_t c = cipher.SubstTable[b];
  const std::uint16_t j = keyStream.Draw(256);
  SwapBytes(cipher.SubstTable[b], cipher.SubstTable[j]);
  return c;
}

std::uint8_t DecodeByte(SubstCipher& cipher, keys::KeyStream& keyStream, std::uint8_t c) {
  const std::uint8_t p = cipher.InverseTable[c];
  const std::uint16_t j = keyStream.Draw(256);
  const std::uint8_t k = cipher.SubstTable[j];
  SwapBytes(cipher.InverseTable[c], cipher.InverseTable[k]);
  SwapBytes(cipher.SubstTable[p], cipher.SubstTable[j]);
  return p;
}

} // namespace bytesub
