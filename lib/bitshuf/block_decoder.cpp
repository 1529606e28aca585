#include "block_decoder.h"

#include "block_encoder.h"

namespace bitshuf {

std::optional<std::size_t> ScanBlock(const std::uint8_t* block) {
  std::size_t i = keys::BlockSize;
  // Skip the pad.
  do {
    if (i == 0) {
      return std::nullopt;
    }
    --i;
  } while (block[i] == PadByte);
  // Skip the fill, if the byte found is a fill byte.
  const std::uint8_t ch = block[i];
  if (ch == 0x00 || ch == 0xFF) {
    do {
      if (i == 0) {
        return std::nullopt;
      }
      --i;
    } while (block[i] == ch);
  }
  return i; // block[i] is the balance byte
}

} // namespace bitshuf
