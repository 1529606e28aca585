#include "format_reference.h"

#include <array>

#include "lib/bitshuf/block_decoder.h"
#include "lib/bitshuf/block_permutation.h"

namespace bitshuf {

void SwapBitsReference(std::uint8_t* block, std::uint16_t i, std::uint16_t j) {
  const unsigned bi = i / 8u;
  const unsigned bj = j / 8u;
  const auto mi = static_cast<std::uint8_t>(1u << (i % 8u));
  const auto mj = static_cast<std::uint8_t>(1u << (j % 8u));
  const std::uint8_t x = block[bi];
  const std::uint8_t y = block[bj];
  if (((x & mi) != 0) == ((y & mj) != 0)) {
    return;
  }
  if (bi != bj) {
    block[bi] = static_cast<std::uint8_t>(x ^ mi);
    block[bj] = static_cast<std::uint8_t>(y ^ mj);
  } else {
    block[bi] = static_cast<std::uint8_t>(x ^ mi ^ mj);
  }
}

void ShuffleBlockReference(std::uint8_t* block, keys::KeyStream& keyStream) {
  for (std::uint16_t i = 0; i < BlockBits; ++i) {
    const std::uint16_t a = keyStream.Draw(BlockBits);
    SwapBitsReference(block, i, a);
  }
}

void UnshuffleBlockReference(std::uint8_t* block, keys::KeyStream& keyStream) {
  std::array<std::uint16_t, BlockBits> DrawTable;
  for (std::uint16_t i = 0; i < BlockBits; ++i) {
    DrawTable[i] = keyStream.Draw(BlockBits);
  }
  for (std::uint16_t i = BlockBits; i-- > 0;) {
    SwapBitsReference(block, i, DrawTable[i]);
  }
}

std::optional<std::size_t> DecodeBlockReference(std::uint8_t* block, keys::KeyStream& keyStream) {
  UnshuffleBlockReference(block, keyStream);
  return ScanBlock(block);
}

bool AddByteReference(EncoderState& state, std::uint8_t b, keys::KeyStream& keyStream) {
  if (!CompleteByte(state, b)) {
    return false;
  }
  ShuffleBlockReference(state.BlockBuffer.data(), keyStream);
  return true;
}

void CloseLastBlockReference(EncoderState& state, keys::KeyStream& keyStream) {
  CompleteLastBlock(state);
  ShuffleBlockReference(state.BlockBuffer.data(), keyStream);
}

} // namespace bitshuf

namespace bytesub {

void BuildSubstTableReference(SubstCipher& cipher, keys::KeyStream& keyStream) {
  for (unsigned i = 0; i < 256; ++i) {
    cipher.SubstTable[i] = static_cast<std::uint8_t>(i);
  }
  // The partner comes from the whole table every time, not from i..255.
  for (unsigned i = 0; i < 256; ++i) {
    const std::uint16_t j = keyStream.Draw(256);
    SwapBytes(cipher.SubstTable[i], cipher.SubstTable[j]);
  }
}

void BuildInverseTableReference(SubstCipher& cipher, keys::KeyStream& keyStream) {
  BuildSubstTableReference(cipher, keyStream);
  for (unsigned i = 0; i < 256; ++i) {
    cipher.InverseTable[cipher.SubstTable[i]] = static_cast<std::uint8_t>(i);
  }
}

std::uint8_t EncodeByteReference(SubstCipher& cipher, keys::KeyStream& keyStream, std::uint8_t b) {
  const std::uint8_t c = cipher.SubstTable[b];
  const std::uint16_t j = keyStream.Draw(256);
  SwapBytes(cipher.SubstTable[b], cipher.SubstTable[j]);
  return c;
}

} // namespace bytesub
