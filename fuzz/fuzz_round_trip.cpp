// Any bytes under any key come back exact through either cipher, in memory,
// and the routines that run and bitshuf's stream code give exactly what the
// references give. Input: one byte choosing the cipher (even: bitshuf, odd:
// bytesub), 4 bytes of key (little-endian), then the plain data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "format_reference.h"
#include "fuzz_input.h"
#include "lib/bitshuf/block_encoder.h"
#include "lib/bitshuf/block_stream.h"
#include "lib/bytesub/subst_cipher.h"
#include "lib/bytesub/subst_kernels.h"
#include "lib/keys/block_size.h"
#include "lib/keys/key_stream.h"
#include "stream_reference.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The stream code, with the cut and permutation that run, as the stages and
// the page run it: the references' blocks, and each block judged as what the
// encoder made of it.
void CheckBitshufStream(std::uint32_t key, const Bytes& plain, const Bytes& cipher) {
  constexpr std::size_t BlockSize = keys::BlockSize;
  testing_support::CutStream cut = testing_support::CutWholeStream(plain, key);
  Bytes& blocks = cut.Blocks;
  std::vector<std::uint32_t>& seeds = cut.Seeds;
  const std::size_t count = cut.Count;
  bitshuf::ShuffleBlocks(blocks.data(), seeds.data(), count);
  if (blocks != cipher) {
    std::abort();
  }

  bitshuf::StreamDecoder decoder{key};
  if (decoder.CutBlocks(cipher.data(), cipher.size(), seeds.data()) != count) {
    std::abort();
  }
  Bytes restored;
  bitshuf::BlockVerdict verdict = bitshuf::BlockVerdict::Last;
  for (std::size_t k = 0; k < count; ++k) {
    std::uint8_t* block = blocks.data() + k * BlockSize;
    const bitshuf::BlockShape shape = bitshuf::DecipherBlock(block, seeds[k]);
    verdict = decoder.JudgeBlock(shape);
    if (verdict != bitshuf::BlockVerdict::CountClosed &&
        !(k + 1 == count && verdict == bitshuf::BlockVerdict::Last)) {
      std::abort();
    }
    restored.insert(restored.end(), block, block + shape.DataLength);
  }
  const bitshuf::StreamEnd end = verdict == bitshuf::BlockVerdict::CountClosed
                                     ? bitshuf::StreamEnd::CountClosedEnd
                                     : bitshuf::StreamEnd::Whole;
  if (restored != plain || decoder.JudgeEnd() != end) {
    std::abort();
  }
}

void CheckBitshuf(std::uint32_t key, const Bytes& plain) {
  bitshuf::EncoderState state;
  bitshuf::ResetBlock(state);
  keys::KeyStream encodeStream{key};
  Bytes cipher;
  for (const std::uint8_t b : plain) {
    if (bitshuf::AddByteReference(state, b, encodeStream)) {
      cipher.insert(cipher.end(), state.BlockBuffer.begin(), state.BlockBuffer.end());
    }
  }
  if (state.BlockPos > 0) {
    bitshuf::CloseLastBlockReference(state, encodeStream);
    cipher.insert(cipher.end(), state.BlockBuffer.begin(), state.BlockBuffer.end());
  }
  // Between ceil(n / 510) and (n - 1) / 255 + 1 blocks, each of 2048 one bits.
  const std::size_t blocks = cipher.size() / keys::BlockSize;
  const std::size_t n = plain.size();
  if (cipher.size() % keys::BlockSize != 0 ||
      (n == 0 ? blocks != 0 : blocks < (n + 509) / 510 || blocks > (n - 1) / 255 + 1)) {
    std::abort();
  }
  for (std::size_t at = 0; at < cipher.size(); at += keys::BlockSize) {
    unsigned ones = 0;
    for (std::size_t i = at; i < at + keys::BlockSize; ++i) {
      ones += bitshuf::CountOnes(cipher[i]);
    }
    if (ones != 2048) {
      std::abort();
    }
  }

  keys::KeyStream decodeStream{key};
  Bytes restored;
  for (std::size_t at = 0; at < cipher.size(); at += keys::BlockSize) {
    Bytes block(cipher.begin() + static_cast<std::ptrdiff_t>(at),
                cipher.begin() + static_cast<std::ptrdiff_t>(at + keys::BlockSize));
    const std::optional<std::size_t> length =
        bitshuf::DecodeBlockReference(block.data(), decodeStream);
    if (!length) {
      std::abort();
    }
    restored.insert(restored.end(), block.begin(),
                    block.begin() + static_cast<std::ptrdiff_t>(*length));
  }
  if (restored != plain) {
    std::abort();
  }
  CheckBitshufStream(key, plain, cipher);
}

void CheckBytesub(std::uint32_t key, const Bytes& plain) {
  bytesub::SubstCipher encoder;
  keys::KeyStream encodeStream{key};
  bytesub::BuildSubstTableReference(encoder, encodeStream);
  Bytes cipher;
  cipher.reserve(plain.size());
  for (const std::uint8_t b : plain) {
    cipher.push_back(bytesub::EncodeByteReference(encoder, encodeStream, b));
  }
  bytesub::SubstCipher decoder;
  keys::KeyStream decodeStream{key};
  bytesub::BuildInverseTableReference(decoder, decodeStream);
  Bytes restored;
  restored.reserve(cipher.size());
  for (const std::uint8_t c : cipher) {
    restored.push_back(bytesub::DecodeByte(decoder, decodeStream, c));
  }
  if (restored != plain || decoder.SubstTable != encoder.SubstTable) {
    std::abort();
  }

  // The routines that run: the same tables, bytes and draws.
  bytesub::SubstCipher runEncoder;
  keys::KeyStream runEncodeStream{key};
  bytesub::BuildSubstTable(runEncoder, runEncodeStream);
  Bytes runCipher = plain;
  bytesub::EncodeBytes(runEncoder, runEncodeStream, runCipher.data(), runCipher.size());
  bytesub::SubstCipher runDecoder;
  keys::KeyStream runDecodeStream{key};
  bytesub::BuildInverseTable(runDecoder, runDecodeStream);
  Bytes runRestored = cipher;
  bytesub::DecodeBytes(runDecoder, runDecodeStream, runRestored.data(), runRestored.size());
  if (runCipher != cipher || runRestored != plain || runEncoder.SubstTable != encoder.SubstTable ||
      runDecoder.SubstTable != decoder.SubstTable ||
      runDecoder.InverseTable != decoder.InverseTable ||
      runEncodeStream.KeySeed != encodeStream.KeySeed ||
      runDecodeStream.KeySeed != decodeStream.KeySeed) {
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
