// Any bytes under any key come back exact through either cipher, in memory.
// Input: one byte choosing the cipher (even: bitshuf, odd: bytesub), 4 bytes
// of key (little-endian), then the plain data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "block_decoder.h"
#include "block_encoder.h"
#include "block_size.h"
#include "fuzz_input.h"
#include "key_stream.h"
#include "subst_cipher.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void CheckBitshuf(std::uint32_t key, const Bytes& plain) {
  bitshuf::EncoderState state;
  bitshuf::ResetBlock(state);
  filter::KeyStream encodeStream{key};
  Bytes cipher;
  for (const std::uint8_t b : plain) {
    if (bitshuf::AddByte(state, b, encodeStream)) {
      cipher.insert(cipher.end(), state.BlockBuffer.begin(), state.BlockBuffer.end());
    }
  }
  if (state.BlockPos > 0) {
    bitshuf::CloseLastBlock(state, encodeStream);
    cipher.insert(cipher.end(), state.BlockBuffer.begin(), state.BlockBuffer.end());
  }
  // Between ceil(n / 510) and (n - 1) / 255 + 1 blocks, each of 2048 one bits.
  const std::size_t blocks = cipher.size() / filter::BlockSize;
  const std::size_t n = plain.size();
  if (cipher.size() % filter::BlockSize != 0 ||
      (n == 0 ? blocks != 0 : blocks < (n + 509) / 510 || blocks > (n - 1) / 255 + 1)) {
    std::abort();
  }
  for (std::size_t at = 0; at < cipher.size(); at += filter::BlockSize) {
    unsigned ones = 0;
    for (std::size_t i = at; i < at + filter::BlockSize; ++i) {
      ones += bitshuf::CountOnes(cipher[i]);
    }
    if (ones != 2048) {
      std::abort();
    }
  }

  filter::KeyStream decodeStream{key};
  Bytes restored;
  for (std::size_t at = 0; at < cipher.size(); at += filter::BlockSize) {
    Bytes block(cipher.begin() + static_cast<std::ptrdiff_t>(at),
                cipher.begin() + static_cast<std::ptrdiff_t>(at + filter::BlockSize));
    const std::optional<std::size_t> length = bitshuf::DecodeBlock(block.data(), decodeStream);
    if (!length) {
      std::abort();
    }
    restored.insert(restored.end(), block.begin(),
                    block.begin() + static_cast<std::ptrdiff_t>(*length));
  }
  if (restored != plain) {
    std::abort();
  }
}

void CheckBytesub(std::uint32_t key, const Bytes& plain) {
  bytesub::SubstCipher encoder;
  filter::KeyStream encodeStream{key};
  bytesub::BuildSubstTable(encoder, encodeStream);
  Bytes cipher;
  cipher.reserve(plain.size());
  for (const std::uint8_t b : plain) {
    cipher.push_back(bytesub::EncodeByte(encoder, encodeStream, b));
  }
  bytesub::SubstCipher decoder;
  filter::KeyStream decodeStream{key};
  bytesub::BuildInverseTable(decoder, decodeStream);
  Bytes restored;
  restored.reserve(cipher.size());
  for (const std::uint8_t c : cipher) {
    restored.push_back(bytesub::DecodeByte(decoder, decodeStream, c));
  }
  if (restored != plain || decoder.SubstTable != encoder.SubstTable) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) {
    return 0;
  }
  const std::uint32_t key = fuzzing::ReadKey(data + 1);
  const Bytes plain(data + 5, data + size);
  if ((data[0] & 1u) == 0) {
    CheckBitshuf(key, plain);
  } else {
    CheckBytesub(key, plain);
  }
  return 0;
}
