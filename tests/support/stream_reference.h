// What a stream loop must give on some input, by the plain routines: its
// output, its failure, and the output due once the first n input bytes are
// in. Header-only and free of the test framework, so that the fuzz targets
// share it with the tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bitshuf_streams.h"
#include "block_decoder.h"
#include "block_encoder.h"
#include "block_size.h"
#include "key_stream.h"
#include "known_answers.h"
#include "standard_streams.h"
#include "subst_cipher.h"

namespace testing_support {

struct StreamExpectation {
  Bytes Output;
  filter::FailureKind Kind = filter::FailureKind::None;
  std::string_view CipherWhat; // the cipher's failure; empty for none
  // The output due once the first n input bytes are in, for every n.
  std::vector<std::size_t> DueAfter;
};

inline StreamExpectation ExpectBitshufEncode(const Bytes& plain, std::uint32_t key) {
  StreamExpectation expected;
  filter::KeyStream keyStream{key};
  bitshuf::EncoderState state;
  bitshuf::ResetBlock(state);
  expected.DueAfter.push_back(0);
  for (const std::uint8_t b : plain) {
    if (bitshuf::AddByte(state, b, keyStream)) {
      expected.Output.insert(expected.Output.end(), state.BlockBuffer.begin(),
                             state.BlockBuffer.end());
    }
    expected.DueAfter.push_back(expected.Output.size());
  }
  if (state.BlockPos > 0) {
    bitshuf::CloseLastBlock(state, keyStream);
    expected.Output.insert(expected.Output.end(), state.BlockBuffer.begin(),
                           state.BlockBuffer.end());
  }
  return expected;
}

inline StreamExpectation ExpectBitshufDecode(const Bytes& cipher, std::uint32_t key) {
  constexpr std::size_t BlockSize = filter::BlockSize;
  StreamExpectation expected;
  filter::KeyStream keyStream{key};
  // The output once the first k blocks are in.
  std::vector<std::size_t> dueAfterBlocks = {0};
  std::size_t at = 0;
  for (; at + BlockSize <= cipher.size(); at += BlockSize) {
    Bytes block(cipher.begin() + static_cast<std::ptrdiff_t>(at),
                cipher.begin() + static_cast<std::ptrdiff_t>(at + BlockSize));
    const std::optional<std::size_t> length = bitshuf::DecodeBlock(block.data(), keyStream);
    if (!length) {
      expected.Kind = filter::FailureKind::Cipher;
      expected.CipherWhat = bitshuf::UndecipherableBlockFailure.What;
      break;
    }
    expected.Output.insert(expected.Output.end(), block.begin(),
                           block.begin() + static_cast<std::ptrdiff_t>(*length));
    dueAfterBlocks.push_back(expected.Output.size());
  }
  if (expected.Kind == filter::FailureKind::None && at < cipher.size()) {
    expected.Kind = filter::FailureKind::Cipher;
    expected.CipherWhat = bitshuf::TruncatedBlockFailure.What;
  }
  for (std::size_t n = 0; n <= cipher.size(); ++n) {
    expected.DueAfter.push_back(dueAfterBlocks[std::min(n / BlockSize, dueAfterBlocks.size() - 1)]);
  }
  return expected;
}

inline StreamExpectation ExpectBytesub(const Bytes& input, std::uint32_t key, bool decode) {
  StreamExpectation expected;
  filter::KeyStream keyStream{key};
  bytesub::SubstCipher cipher;
  if (decode) {
    bytesub::BuildInverseTable(cipher, keyStream);
  } else {
    bytesub::BuildSubstTable(cipher, keyStream);
  }
  expected.Output.reserve(input.size());
  for (const std::uint8_t b : input) {
    expected.Output.push_back(decode ? bytesub::DecodeByte(cipher, keyStream, b)
                                     : bytesub::EncodeByte(cipher, keyStream, b));
  }
  for (std::size_t n = 0; n <= input.size(); ++n) {
    expected.DueAfter.push_back(n);
  }
  return expected;
}

inline StreamExpectation ExpectStream(bool isBytesub, bool decode, const Bytes& input,
                                      std::uint32_t key) {
  if (isBytesub) {
    return ExpectBytesub(input, key, decode);
  }
  return decode ? ExpectBitshufDecode(input, key) : ExpectBitshufEncode(input, key);
}

} // namespace testing_support
