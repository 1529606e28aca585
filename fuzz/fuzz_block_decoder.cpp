// Any 512-byte block under any key is deciphered or refused without touching
// memory outside the block, and the decoder and block check that run agree
// with the references on it. Input: 4 bytes of key (little-endian),
// then the block; shorter inputs are skipped, further bytes ignored.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "format_reference.h"
#include "fuzz_input.h"
#include "lib/bitshuf/block_check.h"
#include "lib/bitshuf/block_encoder.h"
#include "lib/bitshuf/block_kernels.h"
#include "lib/bitshuf/block_stream.h"
#include "lib/keys/block_size.h"
#include "lib/keys/key_stream.h"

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

// What the block check must say, restated byte by byte: the data found by
// the scan, built into a block byte by byte, must close exactly at its last
// byte or leave a last block to close, and give the block back.
bitshuf::BlockShape RestateCheck(const std::vector<std::uint8_t>& block) {
  const std::optional<std::size_t> length = RestateScan(block);
  if (!length) {
    return {bitshuf::BlockKind::Undecipherable, 0};
  }
  if (*length == 0) {
    return {bitshuf::BlockKind::Foreign, 0};
  }
  bitshuf::EncoderState state;
  bitshuf::ResetBlock(state);
  bool closed = false;
  for (std::size_t i = 0; i < *length; ++i) {
    if (closed) {
      return {bitshuf::BlockKind::Foreign, *length};
    }
    closed = bitshuf::CompleteByte(state, block[i]);
  }
  if (!closed) {
    bitshuf::CompleteLastBlock(state);
  }
  if (!std::equal(state.BlockBuffer.begin(), state.BlockBuffer.end(), block.begin())) {
    return {bitshuf::BlockKind::Foreign, *length};
  }
  return {closed ? bitshuf::BlockKind::CountClosed : bitshuf::BlockKind::Last, *length};
}

// The block's first 1 to 509 bytes (as its first two bytes choose) taken
// as plain data: the check knows every block the encoder builds from them.
void CheckBuiltBlock(const std::vector<std::uint8_t>& data) {
  const std::size_t take = 1 + (data[0] | static_cast<std::size_t>(data[1]) << 8u) % 509;
  bitshuf::EncoderState state;
  bitshuf::ResetBlock(state);
  std::size_t used = 0;
  bool closed = false;
  while (used < take && !closed) {
    closed = bitshuf::CompleteByte(state, data[used++]);
  }
  if (!closed) {
    bitshuf::CompleteLastBlock(state);
  }
  const bitshuf::BlockShape shape = bitshuf::CheckPlainBlock(state.BlockBuffer.data());
  const bitshuf::BlockKind kind =
      closed ? bitshuf::BlockKind::CountClosed : bitshuf::BlockKind::Last;
  if (shape.Kind != kind || shape.DataLength != used) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 + keys::BlockSize) {
    return 0;
  }
  const std::uint32_t key = fuzzing::ReadKey(data);
  // A heap block of exactly 512 bytes, so that AddressSanitizer sees any
  // access outside it.
  const std::vector<std::uint8_t> original(data + 4, data + 4 + keys::BlockSize);
  std::vector<std::uint8_t> block = original;
  keys::KeyStream keyStream{key};
  const std::optional<std::size_t> length = bitshuf::DecodeBlockReference(block.data(), keyStream);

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
  keys::KeyStream againStream{key};
  bitshuf::ShuffleBlockReference(again.data(), againStream);
  if (again != original) {
    std::abort();
  }
  if (length != RestateScan(block) || (length && *length >= keys::BlockSize)) {
    std::abort();
  }

  // The decoder that runs: the same block, the same scan, the same draws.
  std::vector<std::uint8_t> run = original;
  keys::KeyStream runStream{key};
  if (bitshuf::DecodeBlock(run.data(), runStream) != length || run != block ||
      runStream.KeySeed != state) {
    std::abort();
  }
  // The block check, and the stream's deciphering step that runs it.
  const bitshuf::BlockShape expected = RestateCheck(block);
  const bitshuf::BlockShape shape = bitshuf::CheckPlainBlock(block.data());
  std::vector<std::uint8_t> deciphered = original;
  const bitshuf::BlockShape stepShape = bitshuf::DecipherBlock(deciphered.data(), key);
  if (shape.Kind != expected.Kind || shape.DataLength != expected.DataLength ||
      stepShape.Kind != expected.Kind || stepShape.DataLength != expected.DataLength ||
      deciphered != block) {
    std::abort();
  }
  CheckBuiltBlock(original);
  return 0;
}
