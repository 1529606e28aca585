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
  std::size_t used = 0;
  bool closed = false;
  while (used < *length) {
    const BlockCut cut = CompleteBytes(state, block + used, *length - used);
    used += cut.Used;
    if (cut.Closed) {
      closed = true;
      break;
    }
  }
  if (used != *length) {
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
