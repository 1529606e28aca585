#include "block_permutation.h"

#include <array>

namespace bitshuf {

void SwapBits(std::uint8_t* block, std::uint16_t i, std::uint16_t j) {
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

void ShuffleBlock(std::uint8_t* block, keys::KeyStream& keyStream) {
  for (std::uint16_t i = 0; i < BlockBits; ++i) {
    const std::uint16_t a = keyStream.Draw(BlockBits);
    SwapBits(block, i, a);
  }
}

void UnshuffleBlock(std::uint8_t* block, keys::KeyStream& keyStream) {
  std::array<std::uint16_t, BlockBits> DrawTable;
  for (std::uint16_t i = 0; i < BlockBits; ++i) {
    DrawTable[i] = keyStream.Draw(BlockBits);
  }
  for (std::uint16_t i = BlockBits; i-- > 0;) {
    SwapBits(block, i, DrawTable[i]);
  }
}

} // namespace bitshuf
