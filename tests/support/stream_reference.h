// What a stream loop must give on some input, by the formats' references:
// its output, what it finds wrong with the input, and the output due once
// the first n input bytes are in. Header-only and free of the test
// framework, so that the fuzz targets share it with the tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include "format_reference.h"
#include "frame/standard_streams.h"
#include "known_answers.h"
#include "lib/bitshuf/block_stream.h"
#include "lib/bytesub/subst_cipher.h"
#include "lib/keys/block_size.h"
#include "lib/keys/key_stream.h"
#include "programs/bitshuf/bitshuf_streams.h"

namespace frame {

inline void PrintTo(const InputFinding& finding, std::ostream* out) {
  *out << (finding.Fails ? "failing \"" : "warning \"") << finding.Text << '"';
}

} // namespace frame

namespace testing_support {

struct StreamExpectation {
  Bytes Output;
  std::vector<frame::InputFinding> Findings; // what the cipher says of its input
  // The output due once the first n input bytes are in, for every n.
  std::vector<std::size_t> DueAfter;
};

// The whole of `plain` cut by the stream encoder at once: the plain blocks,
// not yet permuted, and the generator state each starts from.
struct CutStream {
  Bytes Blocks; // Count blocks
  std::vector<std::uint32_t> Seeds;
  std::size_t Count = 0;
};

inline CutStream CutWholeStream(const Bytes& plain, std::uint32_t key) {
  constexpr std::size_t BlockSize = keys::BlockSize;
  const std::size_t room = bitshuf::MaxBlocksFor(plain.size());
  CutStream cut;
  cut.Blocks.resize(room * BlockSize);
  cut.Seeds.resize(room);
  bitshuf::StreamEncoder encoder{key};
  cut.Count = encoder.CutBytes(plain, cut.Blocks.data(), cut.Seeds.data());
  cut.Count +=
      encoder.CutLastBlock(cut.Blocks.data() + cut.Count * BlockSize, cut.Seeds.data() + cut.Count);
  cut.Blocks.resize(cut.Count * BlockSize);
  cut.Seeds.resize(cut.Count);
  return cut;
}

// The same blocks permuted by the routine that runs: the stream as the
// program writes it.
inline Bytes EncipherWholeStream(const Bytes& plain, std::uint32_t key) {
  CutStream cut = CutWholeStream(plain, key);
  bitshuf::ShuffleBlocks(cut.Blocks.data(), cut.Seeds.data(), cut.Count);
  return std::move(cut.Blocks);
}

// The stream's own cutting and verdicts, with the reference permutation.
inline StreamExpectation ExpectBitshufEncode(const Bytes& plain, std::uint32_t key) {
  constexpr std::size_t BlockSize = keys::BlockSize;
  StreamExpectation expected;
  bitshuf::StreamEncoder encoder{key};
  // Room for the blocks that one more byte may close.
  std::array<std::uint8_t, bitshuf::MaxBlocksFor(1) * BlockSize> blocks{};
  std::array<std::uint32_t, bitshuf::MaxBlocksFor(1)> seeds{};
  const auto append = [&](std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      std::uint8_t* block = blocks.data() + k * BlockSize;
      keys::KeyStream keyStream{seeds[k]};
      bitshuf::ShuffleBlockReference(block, keyStream);
      expected.Output.insert(expected.Output.end(), block, block + BlockSize);
    }
  };
  expected.DueAfter.push_back(0);
  for (const std::uint8_t& b : plain) {
    append(encoder.CutBytes(std::span(&b, 1), blocks.data(), seeds.data()));
    expected.DueAfter.push_back(expected.Output.size());
  }
  append(encoder.CutLastBlock(blocks.data(), seeds.data()));
  return expected;
}

// Block k of `cipher` deciphered by the reference under `seed`.
inline Bytes DecipherReference(const Bytes& cipher, std::size_t k, std::uint32_t seed) {
  constexpr std::size_t BlockSize = keys::BlockSize;
  Bytes block(cipher.begin() + static_cast<std::ptrdiff_t>(k * BlockSize),
              cipher.begin() + static_cast<std::ptrdiff_t>((k + 1) * BlockSize));
  keys::KeyStream keyStream{seed};
  bitshuf::UnshuffleBlockReference(block.data(), keyStream);
  return block;
}

inline bool IsStreamBlockKind(bitshuf::BlockKind kind) {
  return kind == bitshuf::BlockKind::CountClosed || kind == bitshuf::BlockKind::Last;
}

inline StreamExpectation ExpectBitshufDecode(const Bytes& cipher, std::uint32_t key) {
  constexpr std::size_t BlockSize = keys::BlockSize;
  constexpr keys::KeyStep step = keys::ComposeSteps(4096);
  StreamExpectation expected;
  bitshuf::StreamDecoder decoder{key};
  std::vector<std::uint32_t> seeds(cipher.size() / BlockSize);
  const std::size_t blocks = decoder.CutBlocks(cipher.data(), cipher.size(), seeds.data());
  // The output once the first k blocks are in.
  std::vector<std::size_t> dueAfterBlocks = {0};
  // Block k of a stream that began at block `begin` takes its key's draws
  // from k - begin on; a block out of place behind one that fitted, that
  // fits as the first block under the key, begins a stream (a count-closed
  // one only when the next block fits after it, or begins one too).
  std::size_t begin = 0;
  std::uint32_t seed = key;
  bool fitted = false;
  for (std::size_t k = 0; k < blocks; ++k, seed = step.Apply(seed)) {
    Bytes block = DecipherReference(cipher, k, seed);
    bitshuf::BlockShape shape = bitshuf::CheckPlainBlock(block.data());
    bool begins = false;
    if (shape.Kind == bitshuf::BlockKind::Foreign && fitted && k > begin) {
      Bytes trial = DecipherReference(cipher, k, key);
      const bitshuf::BlockShape trialShape = bitshuf::CheckPlainBlock(trial.data());
      begins = IsStreamBlockKind(trialShape.Kind);
      if (begins && trialShape.Kind == bitshuf::BlockKind::CountClosed && k + 1 < blocks) {
        begins = IsStreamBlockKind(bitshuf::CheckPlainBlock(
                                       DecipherReference(cipher, k + 1, step.Apply(key)).data())
                                       .Kind) ||
                 IsStreamBlockKind(
                     bitshuf::CheckPlainBlock(DecipherReference(cipher, k + 1, key).data()).Kind);
      }
      if (begins) {
        block = trial;
        shape = trialShape;
        begin = k;
        seed = key;
      }
    }
    const bitshuf::BlockVerdict verdict =
        begins ? decoder.BeginStream(shape) : decoder.JudgeBlock(shape);
    fitted = !bitshuf::IsIrregular(verdict);
    if (verdict != bitshuf::BlockVerdict::Undecipherable) {
      expected.Output.insert(expected.Output.end(), block.begin(),
                             block.begin() + static_cast<std::ptrdiff_t>(shape.DataLength));
    }
    dueAfterBlocks.push_back(expected.Output.size());
  }
  expected.Findings = bitshuf::ListDamageFindings(decoder, true);
  for (std::size_t n = 0; n <= cipher.size(); ++n) {
    expected.DueAfter.push_back(dueAfterBlocks[std::min(n / BlockSize, dueAfterBlocks.size() - 1)]);
  }
  return expected;
}

inline StreamExpectation ExpectBytesub(const Bytes& input, std::uint32_t key, bool decode) {
  StreamExpectation expected;
  keys::KeyStream keyStream{key};
  bytesub::SubstCipher cipher;
  if (decode) {
    bytesub::BuildInverseTableReference(cipher, keyStream);
  } else {
    bytesub::BuildSubstTableReference(cipher, keyStream);
  }
  expected.Output.reserve(input.size());
  for (const std::uint8_t b : input) {
    expected.Output.push_back(decode ? bytesub::DecodeByte(cipher, keyStream, b)
                                     : bytesub::EncodeByteReference(cipher, keyStream, b));
  }
  for (std::size_t n = 0; n <= input.size(); ++n) {
    expected.DueAfter.push_back(n);
  }
  return expected;
}

// What the encoders write for `plain`.
inline Bytes EncipherBitshuf(const Bytes& plain, std::uint32_t key) {
  return ExpectBitshufEncode(plain, key).Output;
}
inline Bytes EncipherBytesub(const Bytes& plain, std::uint32_t key) {
  return ExpectBytesub(plain, key, false).Output;
}

inline StreamExpectation ExpectStream(bool isBytesub, bool decode, const Bytes& input,
                                      std::uint32_t key) {
  if (isBytesub) {
    return ExpectBytesub(input, key, decode);
  }
  return decode ? ExpectBitshufDecode(input, key) : ExpectBitshufEncode(input, key);
}

} // namespace testing_support
