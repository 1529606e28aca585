// Any 512-byte block under any key is deciphered or refused without touching
// memory outside the block. Input: 4 bytes of key (little-endian), then the
// block; shorter inputs are skipped, further bytes ignored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "block_decoder.h"
#include "block_permutation.h"
#include "block_size.h"
#include "fuzz_input.h"
#include "key_stream.h"

namespace {

constexpr std::uint8_t Pad = 0x5A;

// From the end: the "Z" pad, then, if the byte before it is 0x00 or 0xFF, the
// run of that byte; the byte before both is the balance byte, and the data
// are the bytes before it. With no byte left for the balance byte the block
// is refused.
std::optional<std::size_t> RestateScan(const std::vector<std::uint8_t>& block) {
  std::size_t end = block.size();
  while (end > 0 && block[end - 1] == Pad) {
    --end;
  }
  if (end > 0 && (block[end - 1] == 0x00 || block[end - 1] == 0xFF)) {
    const std::uint8_t fill = block[end - 1];
    while (end > 0 && block[end - 1] == fill) {
      --end;
    }
  }
  if (end == 0) {
    return std::nullopt;
  }
  return end - 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 + filter::BlockSize) {
    return 0;
  }
  const std::uint32_t key = fuzzing::ReadKey(data);
  // A heap block of exactly 512 bytes, so that AddressSanitizer sees any
  // access outside it.
  const std::vector<std::uint8_t> original(data + 4, data + 4 + filter::BlockSize);
  std::vector<std::uint8_t> block = original;
  filter::KeyStream keyStream{key};
  const std::optional<std::size_t> length = bitshuf::DecodeBlock(block.data(), keyStream);

  // Exactly 4096 draws, whatever the outcome.
  std::uint32_t state = key;
  for (int i = 0; i < 4096; ++i) {
    state = state * 134775813u + 1u;
  }
  if (keyStream.KeySeed != state) {
    std::abort();
  }
  // The block left in place is the unpermuted one: permuting it again under
  // the same key gives the input back.
  std::vector<std::uint8_t> again = block;
  filter::KeyStream againStream{key};
  bitshuf::ShuffleBlock(again.data(), againStream);
  if (again != original) {
    std::abort();
  }
  if (length != RestateScan(block) || (length && *length >= filter::BlockSize)) {
    std::abort();
  }
  return 0;
}
