#include "block_encoder.h"

#include <algorithm>
#include <bit>

namespace bitshuf {

std::uint8_t CountOnes(std::uint8_t b) { return static_cast<std::uint8_t>(std::popcount(b)); }

void ResetBlock(EncoderState& state) {
  state.BlockPos = 0;
  state.OnesCount = 0;
  state.ZerosCount = 0;
  state.HalfBits = BalancedOnes;
  state.CloseThreshold = static_cast<std::uint16_t>(state.HalfBits - 8);
}

bool CompleteByte(EncoderState& state, std::uint8_t b) {
  state.BlockBuffer[state.BlockPos] = b;
  state.BlockPos += 1;
  const std::uint8_t p = CountOnes(b);
  state.OnesCount = static_cast<std::uint16_t>(state.OnesCount + p);
  state.ZerosCount = static_cast<std::uint16_t>(state.ZerosCount + 8 - p);
  if (state.OnesCount < state.CloseThreshold && state.ZerosCount < state.CloseThreshold) {
    return false;
  }
  CloseCountedBlock(state, state.BlockBuffer.data(), state.BlockPos, state.OnesCount,
                    state.ZerosCount);
  state.OnesCount = 0;
  state.ZerosCount = 0;
  state.BlockPos = 0;
  return true;
}

void CloseCountedBlock(const EncoderState& state, std::uint8_t* block, std::size_t position,
                       unsigned onesCount, unsigned zerosCount) {
  // The ones count is tested first, so it wins a tie.
  std::uint8_t balanceByte = 0;
  std::uint8_t fillByte = 0;
  if (onesCount >= state.CloseThreshold) {
    const unsigned k = state.HalfBits - onesCount;
    balanceByte = static_cast<std::uint8_t>(0xFF00u >> k);
    fillByte = 0x00;
  } else {
    const unsigned k = state.HalfBits - zerosCount;
    balanceByte = static_cast<std::uint8_t>(0x00FFu >> k);
    fillByte = 0xFF;
  }
  block[position] = balanceByte;
  std::fill(block + position + 1, block + keys::BlockSize, fillByte);
}

void CompleteLastBlock(EncoderState& state) {
  std::uint16_t c = 0;
  std::uint8_t fillByte = 0;
  if (state.OnesCount >= state.ZerosCount) {
    c = static_cast<std::uint16_t>(state.OnesCount - state.ZerosCount);
    fillByte = 0x00;
  } else {
    c = static_cast<std::uint16_t>(state.ZerosCount - state.OnesCount);
    fillByte = 0xFF;
  }
  const auto b = static_cast<std::uint8_t>(8 - (c % 8));
  const auto balanceByte =
      static_cast<std::uint8_t>(fillByte == 0x00 ? 0xFF00u >> (b / 2u) : 0x00FFu >> (b / 2u));
  state.BlockBuffer[state.BlockPos] = balanceByte;
  state.BlockPos += 1;
  const unsigned n = (c + b - 8u) / 8u;
  std::fill_n(state.BlockBuffer.begin() + state.BlockPos, n, fillByte);
  state.BlockPos = static_cast<std::uint16_t>(state.BlockPos + n);
  std::fill(state.BlockBuffer.begin() + state.BlockPos, state.BlockBuffer.end(), PadByte);
  state.BlockPos = keys::BlockSize;
}

} // namespace bitshuf
