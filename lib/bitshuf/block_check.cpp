#include "block_check.h"

#include <algorithm>
#include <optional>

#include "block_decoder.h"
#include "block_encoder.h"
#include "block_kernels.h"

namespace bitshuf {

BlockShape CheckPlainBlock(const std::uint8_t* block) {
  const std::optional<std::size_t> length = ScanBlock(block);
  if (!length) {
    return {BlockKind::Undecipherable, 0};
  }
  if (*length == 0) {
    return {};
  }
  EncoderState state;
  ResetBlock(state);
  // The data must keep the block open up to its last byte, and that byte
  // either closes it or leaves it to be closed as the last block.
  const BlockCut cut = CompleteBytes(state, block, *length, state.BlockBuffer.data(), 1);
  const bool closed = cut.Closed == 1;
  if (cut.Used != *length) {
    return {BlockKind::Foreign, *length};
  }
  if (!closed) {
    CompleteLastBlock(state);
  }
  if (!std::equal(state.BlockBuffer.begin(), state.BlockBuffer.end(), block)) {
    return {BlockKind::Foreign, *length};
  }
  return {closed ? BlockKind::CountClosed : BlockKind::Last, *length};
}

} // namespace bitshuf
