// The bitshuf block logic on bytes in memory: the permutation, the balanced
// block layout before it, the decoder's scan, and the whole cipher, by the
// references and by the routines that run, against the independent known
// answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "format_reference.h"
#include "known_answers.h"
#include "lib/bitshuf/block_decoder.h"
#include "lib/bitshuf/block_encoder.h"
#include "lib/bitshuf/block_kernels.h"
#include "lib/bitshuf/block_stream.h"
#include "lib/keys/build_settings.h"
#include "stream_reference.h"
#include "test_keys.h"

namespace {

using bitshuf::PadByte;
using keys::BlockSize;
using keys::KeyStream;
using testing_support::Bytes;
using testing_support::KeyOfTail;
using testing_support::StateAfterDraws;
using Block = std::array<std::uint8_t, BlockSize>;

// What BlockEncodeStream writes for `plain`, by the references, without the
// streams.
Bytes EncipherBytes(const Bytes& plain, std::uint32_t key) {
  KeyStream keyStream{key};
  bitshuf::EncoderState state;
  bitshuf::ResetBlock(state);
  Bytes cipher;
  for (const std::uint8_t b : plain) {
    if (bitshuf::AddByteReference(state, b, keyStream)) {
      cipher.insert(cipher.end(), state.BlockBuffer.begin(), state.BlockBuffer.end());
    }
  }
  if (state.BlockPos > 0) {
    bitshuf::CloseLastBlockReference(state, keyStream);
    cipher.insert(cipher.end(), state.BlockBuffer.begin(), state.BlockBuffer.end());
  }
  return cipher;
}

using DecodeRoutine = std::optional<std::size_t> (*)(std::uint8_t*, KeyStream&);

// What BlockDecodeStream writes for whole blocks, or nothing when a block is
// refused; by the reference, unless another decoder is given.
std::optional<Bytes> DecipherBytes(Bytes cipher, std::uint32_t key,
                                   DecodeRoutine decode = bitshuf::DecodeBlockReference) {
  EXPECT_EQ(cipher.size() % BlockSize, 0u);
  KeyStream keyStream{key};
  Bytes plain;
  for (std::size_t at = 0; at + BlockSize <= cipher.size(); at += BlockSize) {
    const std::optional<std::size_t> length = decode(cipher.data() + at, keyStream);
    if (!length) {
      return std::nullopt;
    }
    const auto first = cipher.begin() + static_cast<std::ptrdiff_t>(at);
    plain.insert(plain.end(), first, first + static_cast<std::ptrdiff_t>(*length));
  }
  return plain;
}

// The plain blocks the encoder builds for `plain`, before any permutation.
std::vector<Block> PlainBlocks(const Bytes& plain) {
  bitshuf::EncoderState state;
  bitshuf::ResetBlock(state);
  std::vector<Block> blocks;
  for (const std::uint8_t b : plain) {
    if (bitshuf::CompleteByte(state, b)) {
      blocks.push_back(state.BlockBuffer);
    }
  }
  if (state.BlockPos > 0) {
    bitshuf::CompleteLastBlock(state);
    blocks.push_back(state.BlockBuffer);
  }
  return blocks;
}

std::size_t CountBlockOnes(const std::uint8_t* block) {
  std::size_t ones = 0;
  for (std::size_t i = 0; i < BlockSize; ++i) {
    ones += static_cast<std::size_t>(std::popcount(block[i]));
  }
  return ones;
}

// Bit k is bit (k mod 8), from the least significant, of byte (k div 8).
bool BitOf(const Block& block, std::size_t k) {
  return ((static_cast<unsigned>(block[k / 8]) >> (k % 8)) & 1u) != 0;
}

void SetBit(Block& block, std::size_t k, bool value) {
  const auto mask = static_cast<std::uint8_t>(1u << (k % 8));
  block[k / 8] = static_cast<std::uint8_t>(value ? block[k / 8] | mask : block[k / 8] & ~mask);
}

Block RandomBlock(std::uint32_t seed) {
  std::mt19937 random(seed);
  Block block;
  for (std::uint8_t& b : block) {
    b = static_cast<std::uint8_t>(random());
  }
  return block;
}

Bytes Repeated(std::size_t count, std::uint8_t b) { return Bytes(count, b); }

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// Known answers

class BitshufKnownAnswers : public ::testing::TestWithParam<testing_support::FilterAnswer> {};

TEST_P(BitshufKnownAnswers, EnciphersAndDeciphersInMemory) {
  const auto& answer = GetParam();
  const std::uint32_t key = KeyOfTail(answer.Tail);
  EXPECT_EQ(testing_support::FormatHex(EncipherBytes(answer.Plain, key)),
            testing_support::FormatHex(answer.Cipher));
  EXPECT_EQ(DecipherBytes(answer.Cipher, key), answer.Plain);
}

// The same by the routines that run: the stream encoder's cut with
// ShuffleBlock, and DecodeBlock.
TEST_P(BitshufKnownAnswers, EnciphersAndDeciphersByTheRoutinesThatRun) {
  const auto& answer = GetParam();
  const std::uint32_t key = KeyOfTail(answer.Tail);
  EXPECT_EQ(testing_support::FormatHex(testing_support::EncipherWholeStream(answer.Plain, key)),
            testing_support::FormatHex(answer.Cipher));
  EXPECT_EQ(DecipherBytes(answer.Cipher, key, bitshuf::DecodeBlock), answer.Plain);
}

INSTANTIATE_TEST_SUITE_P(Vectors, BitshufKnownAnswers,
                         ::testing::ValuesIn(testing_support::FilterAnswersOf("bitshuf")));

// ---------------------------------------------------------------------------
// Permutation

struct SwapCase {
  const char* Name;
  std::uint16_t I;
  std::uint16_t J;
  bool BitI; // bit I before the exchange
  bool BitJ;
  std::vector<std::size_t> Changed; // the bits the exchange inverts
};
void PrintTo(const SwapCase& value, std::ostream* out) { *out << value.Name; }

class SwapBitsCases : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SwapBitsCases, ChangesExactlyTheseBits) {
  const SwapCase& swap = GetParam();
  Block block = RandomBlock(7);
  SetBit(block, swap.I, swap.BitI);
  SetBit(block, swap.J, swap.BitJ);
  const Block before = block;
  bitshuf::SwapBitsReference(block.data(), swap.I, swap.J);
  std::vector<std::size_t> changed;
  for (std::size_t k = 0; k < 4096; ++k) {
    if (BitOf(before, k) != BitOf(block, k)) {
      changed.push_back(k);
    }
  }
  EXPECT_EQ(changed, swap.Changed);
  EXPECT_EQ(BitOf(block, swap.I), swap.BitJ);
  EXPECT_EQ(BitOf(block, swap.J), swap.BitI);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SwapBitsCases,
    ::testing::Values(SwapCase{"SameBitOne", 100, 100, true, true, {}},
                      SwapCase{"SameBitZero", 101, 101, false, false, {}},
                      SwapCase{"EqualOnes", 3, 2000, true, true, {}},
                      SwapCase{"EqualZeros", 2000, 3, false, false, {}},
                      SwapCase{"UnequalOtherBytes", 3, 2000, true, false, {3, 2000}},
                      SwapCase{"UnequalOtherBytesReversed", 2000, 3, true, false, {3, 2000}},
                      SwapCase{"UnequalOneByte", 17, 22, true, false, {17, 22}},
                      SwapCase{"UnequalOneByteReversed", 22, 17, true, false, {17, 22}},
                      SwapCase{"EqualOneByte", 17, 22, true, true, {}},
                      SwapCase{"FirstAndLastBits", 0, 4095, false, true, {0, 4095}},
                      SwapCase{"LastAndFirstBits", 4095, 0, false, true, {0, 4095}}),
    [](const ::testing::TestParamInfo<SwapCase>& swap) { return std::string(swap.param.Name); });

TEST(BlockPermutation, KeepsOnesAndUnshuffleFromTheSameStateRestores) {
  for (const std::uint32_t key : {0u, 1u, 42u, 0xFFFFFFFFu, 0x80000001u, keys::DefaultKey}) {
    const Block plain = RandomBlock(key);
    Block block = plain;
    KeyStream shuffler{key};
    bitshuf::ShuffleBlock(block.data(), shuffler);
    EXPECT_EQ(shuffler.KeySeed, StateAfterDraws(key, 4096));
    EXPECT_EQ(CountBlockOnes(block.data()), CountBlockOnes(plain.data()));
    EXPECT_NE(block, plain);

    Block other = block;
    KeyStream otherKey{key + 1};
    bitshuf::UnshuffleBlock(other.data(), otherKey);
    EXPECT_NE(other, plain) << "key " << key;

    KeyStream unshuffler{key};
    bitshuf::UnshuffleBlock(block.data(), unshuffler);
    EXPECT_EQ(unshuffler.KeySeed, shuffler.KeySeed);
    EXPECT_EQ(block, plain) << "key " << key;
  }
}

TEST(BlockPermutation, BlocksOfOneRunAreRestoredByTheMatchingCalls) {
  std::vector<Block> blocks{RandomBlock(1), RandomBlock(2), RandomBlock(3)};
  const std::vector<Block> plain = blocks;
  KeyStream encoder{99};
  for (Block& block : blocks) {
    bitshuf::ShuffleBlock(block.data(), encoder);
  }
  KeyStream decoder{99};
  for (Block& block : blocks) {
    bitshuf::UnshuffleBlock(block.data(), decoder);
  }
  EXPECT_EQ(blocks, plain);
}

TEST(BlockPermutation, ConstantBlocksStayButTheKeyStreamMovesOn) {
  for (const std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
    for (const bool shuffle : {true, false}) {
      Block block;
      block.fill(fill);
      KeyStream keyStream{12345};
      if (shuffle) {
        bitshuf::ShuffleBlock(block.data(), keyStream);
      } else {
        bitshuf::UnshuffleBlock(block.data(), keyStream);
      }
      EXPECT_TRUE(
          std::all_of(block.begin(), block.end(), [&](std::uint8_t b) { return b == fill; }));
      EXPECT_EQ(keyStream.KeySeed, StateAfterDraws(12345, 4096));
    }
  }
}

// ---------------------------------------------------------------------------
// Block layout before the permutation

struct LayoutOfBlock {
  std::size_t DataLength; // P
  std::uint8_t BalanceByte;
  std::uint8_t FillByte;
  std::size_t FillLength; // F
  std::size_t PadLength;  // Q
};

struct LayoutCase {
  const char* Name;
  Bytes Plain;
  std::vector<LayoutOfBlock> Blocks;
};
void PrintTo(const LayoutCase& value, std::ostream* out) { *out << value.Name; }

class BlockLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(BlockLayouts, PlainBlocksHoldDataBalanceFillAndPad) {
  const LayoutCase& layout = GetParam();
  const std::vector<Block> blocks = PlainBlocks(layout.Plain);
  ASSERT_EQ(blocks.size(), layout.Blocks.size());
  std::size_t consumed = 0;
  for (std::size_t n = 0; n < blocks.size(); ++n) {
    SCOPED_TRACE("block " + std::to_string(n));
    const Block& block = blocks[n];
    const LayoutOfBlock& expected = layout.Blocks[n];
    ASSERT_EQ(expected.DataLength + 1 + expected.FillLength + expected.PadLength, BlockSize);
    const auto data = layout.Plain.begin() + static_cast<std::ptrdiff_t>(consumed);
    EXPECT_TRUE(
        std::equal(data, data + static_cast<std::ptrdiff_t>(expected.DataLength), block.begin()));
    consumed += expected.DataLength;
    std::size_t at = expected.DataLength;
    EXPECT_EQ(block[at], expected.BalanceByte);
    ++at;
    for (const std::size_t end = at + expected.FillLength; at < end; ++at) {
      EXPECT_EQ(block[at], expected.FillByte) << "at " << at;
    }
    for (; at < BlockSize; ++at) {
      EXPECT_EQ(block[at], PadByte) << "at " << at;
    }
    EXPECT_EQ(CountBlockOnes(block.data()), 2048u);
    EXPECT_EQ(bitshuf::ScanBlock(block.data()), expected.DataLength);
  }
  EXPECT_EQ(consumed, layout.Plain.size());
}

const LayoutOfBlock ZerosClosed{255, 0x00, 0xFF, 256, 0};
const LayoutOfBlock ZsClosed{510, 0xFF, 0x00, 1, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, BlockLayouts,
    ::testing::Values(
        LayoutCase{"OneZero", {0x00}, {{1, 0x0F, 0xFF, 1, 509}}},
        LayoutCase{"OneFF", {0xFF}, {{1, 0xF0, 0x00, 1, 509}}},
        LayoutCase{"ThreeZ", Repeated(3, 'Z'), {{3, 0xF0, 0x00, 0, 508}}},
        LayoutCase{"Zeros255", Repeated(255, 0x00), {ZerosClosed}},
        LayoutCase{"FF255", Repeated(255, 0xFF), {{255, 0xFF, 0x00, 256, 0}}},
        LayoutCase{"Zeros256", Repeated(256, 0x00), {ZerosClosed, {1, 0x0F, 0xFF, 1, 509}}},
        LayoutCase{"Z510", Repeated(510, 'Z'), {ZsClosed}},
        LayoutCase{"Z509", Repeated(509, 'Z'), {{509, 0xF0, 0x00, 0, 2}}},
        LayoutCase{"Z511", Repeated(511, 'Z'), {ZsClosed, {1, 0xF0, 0x00, 0, 510}}},
        LayoutCase{
            "FF254ThenFE", Concat(Repeated(254, 0xFF), {0xFE}), {{255, 0x80, 0x00, 254, 2}}}),
    [](const ::testing::TestParamInfo<LayoutCase>& layout) {
      return std::string(layout.param.Name);
    });

// ---------------------------------------------------------------------------
// Whole streams

enum class Content { Zeros, Ones, Zs, Random, Text };

Bytes MakeContent(Content content, std::size_t length) {
  static const std::string text = "The quick brown fox jumps over the lazy dog.\r\n";
  std::mt19937 random(static_cast<std::uint32_t>(length));
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    switch (content) {
    case Content::Zeros:
      bytes[i] = 0x00;
      break;
    case Content::Ones:
      bytes[i] = 0xFF;
      break;
    case Content::Zs:
      bytes[i] = PadByte;
      break;
    case Content::Random:
      bytes[i] = static_cast<std::uint8_t>(random());
      break;
    case Content::Text:
      bytes[i] = static_cast<std::uint8_t>(text[i % text.size()]);
      break;
    }
  }
  return bytes;
}

constexpr std::array AllContents{Content::Zeros, Content::Ones, Content::Zs, Content::Random,
                                 Content::Text};

TEST(BitshufStream, BlocksAreBalancedAndTheirCountIsBounded) {
  for (const Content content : AllContents) {
    for (const std::size_t n : {1u, 2u, 254u, 255u, 256u, 509u, 510u, 511u, 1000u, 5000u, 20000u}) {
      SCOPED_TRACE("content " + std::to_string(static_cast<int>(content)) + ", length " +
                   std::to_string(n));
      const Bytes cipher = EncipherBytes(MakeContent(content, n), 5);
      ASSERT_EQ(cipher.size() % BlockSize, 0u);
      const std::size_t blocks = cipher.size() / BlockSize;
      EXPECT_GE(blocks, (n + 509) / 510);
      EXPECT_LE(blocks, (n - 1) / 255 + 1);
      if (content == Content::Zeros || content == Content::Ones) {
        EXPECT_EQ(blocks, (n - 1) / 255 + 1); // 255 data bytes in every count-closed block
      }
      for (std::size_t at = 0; at < cipher.size(); at += BlockSize) {
        EXPECT_EQ(CountBlockOnes(cipher.data() + at), 2048u) << "block at " << at;
      }
    }
  }
}

TEST(BitshufStream, RoundTripsEveryLengthContentAndKey) {
  for (const std::uint32_t key : {0u, 0xFFFFFFFFu, keys::DefaultKey}) {
    for (const Content content : AllContents) {
      for (const std::size_t n :
           {0u, 1u, 2u, 254u, 255u, 256u, 509u, 510u, 511u, 512u, 1020u, 4096u, 100000u}) {
        const Bytes plain = MakeContent(content, n);
        EXPECT_EQ(DecipherBytes(EncipherBytes(plain, key), key), plain)
            << "key " << key << ", content " << static_cast<int>(content) << ", length " << n;
      }
    }
  }
}

TEST(BitshufStream, AnotherKeyGivesOtherBytesWithoutRefusal) {
  const Bytes plain = MakeContent(Content::Text, 3000);
  const std::optional<Bytes> other = DecipherBytes(EncipherBytes(plain, 42), 43);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, plain);
}

// ---------------------------------------------------------------------------
// The decoder's scan on blocks no encoder writes

struct ScanCase {
  const char* Name;
  std::vector<std::pair<std::size_t, std::uint8_t>> Runs; // (length, byte), from index 0
  std::optional<std::size_t> Expected;
};
void PrintTo(const ScanCase& value, std::ostream* out) { *out << value.Name; }

class ScanBlocks : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanBlocks, RefusesWhatHasNoBalanceByteAndStaysInTheBlock) {
  const ScanCase& scan = GetParam();
  // Guard bytes that would stop the scan lie before and after the block, so
  // a scan leaving it would show in the result.
  std::vector<std::uint8_t> memory(3 * BlockSize, 0x12);
  std::uint8_t* block = memory.data() + BlockSize;
  std::size_t at = 0;
  for (const auto& [length, b] : scan.Runs) {
    std::fill_n(block + at, length, b);
    at += length;
  }
  ASSERT_EQ(at, BlockSize);
  EXPECT_EQ(bitshuf::ScanBlock(block), scan.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanBlocks,
    ::testing::Values(ScanCase{"AllZeros", {{512, 0x00}}, std::nullopt},
                      ScanCase{"AllFF", {{512, 0xFF}}, std::nullopt},
                      ScanCase{"AllZ", {{512, 'Z'}}, std::nullopt},
                      ScanCase{"FFThenZ", {{300, 0xFF}, {212, 'Z'}}, std::nullopt},
                      ScanCase{"ZerosThenZ", {{1, 0x00}, {511, 'Z'}}, std::nullopt},
                      ScanCase{"BalanceAtZeroThenZ", {{1, 0x80}, {511, 'Z'}}, 0},
                      ScanCase{"BalanceAtZeroThenFill", {{1, 0x7F}, {511, 0xFF}}, 0},
                      ScanCase{
                          "BalanceAtZeroThenFillAndZ", {{1, 0x00}, {300, 0xFF}, {211, 'Z'}}, 0},
                      ScanCase{"NoPadNoFill", {{511, 'Z'}, {1, 0x33}}, 511}),
    [](const ::testing::TestParamInfo<ScanCase>& scan) { return std::string(scan.param.Name); });

TEST(BlockDecoder, RefusesTheZeroBlockUnderAnyKey) {
  for (const std::uint32_t key : {0u, 7u, 0xFFFFFFFFu, keys::FallbackKey}) {
    Block block{};
    KeyStream keyStream{key};
    EXPECT_EQ(bitshuf::DecodeBlock(block.data(), keyStream), std::nullopt);
    EXPECT_EQ(keyStream.KeySeed, StateAfterDraws(key, 4096));
  }
}

// The verdicts on the blocks of a stream, as every reader of bitshuf
// streams judges them.

enum class Segment {
  Plain2000,       // 2000 random bytes enciphered from where the blocks before left the key
  CountClosedOnly, // 255 bytes 0x00: one count-closed block, from there
  OtherKey,        // one block of another key's stream
  ZeroBlock,       // 512 bytes 0x00: no balance byte under any key
  Cut100,          // 100 bytes of a further block
};

struct VerdictCase {
  const char* Name;
  std::vector<Segment> Segments;
  std::vector<bitshuf::BlockVerdict> Verdicts;
  bitshuf::StreamEnd End;
};
void PrintTo(const VerdictCase& value, std::ostream* out) { *out << value.Name; }

class StreamVerdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(StreamVerdicts, JudgeEachBlockWhereItStands) {
  constexpr std::uint32_t key = 77;
  const VerdictCase& test = GetParam();
  Bytes cipher;
  for (const Segment segment : test.Segments) {
    const std::uint32_t next =
        keys::ComposeSteps(std::uint64_t{4096} * (cipher.size() / BlockSize)).Apply(key);
    switch (segment) {
    case Segment::Plain2000:
      cipher = Concat(cipher, EncipherBytes(testing_support::RandomBytes(2000, 5), next));
      break;
    case Segment::CountClosedOnly:
      cipher = Concat(cipher, EncipherBytes(Repeated(255, 0x00), next));
      break;
    case Segment::OtherKey:
      cipher = Concat(cipher, EncipherBytes(Repeated(300, 'a'), key + 1));
      break;
    case Segment::ZeroBlock:
      cipher = Concat(cipher, Repeated(BlockSize, 0x00));
      break;
    case Segment::Cut100: {
      const Bytes further = EncipherBytes(Repeated(300, 'b'), next);
      cipher = Concat(cipher, Bytes(further.begin(), further.begin() + 100));
      break;
    }
    }
  }
  bitshuf::StreamDecoder decoder{key};
  std::vector<std::uint32_t> seeds(cipher.size() / BlockSize);
  ASSERT_EQ(decoder.CutBlocks(cipher.data(), cipher.size(), seeds.data()), seeds.size());
  std::vector<bitshuf::BlockVerdict> verdicts;
  std::uint64_t firstIrregular = 0;
  for (std::size_t k = 0; k < seeds.size(); ++k) {
    const bitshuf::BlockVerdict verdict =
        decoder.JudgeBlock(bitshuf::DecipherBlock(cipher.data() + k * BlockSize, seeds[k]));
    if (bitshuf::IsIrregular(verdict) && firstIrregular == 0) {
      firstIrregular = k + 1;
    }
    verdicts.push_back(verdict);
  }
  EXPECT_EQ(verdicts, test.Verdicts);
  EXPECT_EQ(decoder.JudgeEnd(), test.End);
  EXPECT_EQ(decoder.FirstIrregular(), firstIrregular);
}

using V = bitshuf::BlockVerdict;
INSTANTIATE_TEST_SUITE_P(
    Table, StreamVerdicts,
    ::testing::Values(
        VerdictCase{"Empty", {}, {}, bitshuf::StreamEnd::Whole},
        VerdictCase{"Whole",
                    {Segment::Plain2000},
                    {V::CountClosed, V::CountClosed, V::CountClosed, V::Last},
                    bitshuf::StreamEnd::Whole},
        VerdictCase{"EndsCountClosed",
                    {Segment::CountClosedOnly, Segment::CountClosedOnly},
                    {V::CountClosed, V::CountClosed},
                    bitshuf::StreamEnd::CountClosedEnd},
        VerdictCase{"JoinedStreamsOfOneKeyStream",
                    {Segment::Plain2000, Segment::CountClosedOnly, Segment::Plain2000},
                    {V::CountClosed, V::CountClosed, V::CountClosed, V::Last, V::AfterLast,
                     V::AfterLast, V::AfterLast, V::AfterLast, V::AfterLast},
                    bitshuf::StreamEnd::Whole},
        VerdictCase{"AnotherKeysBlock",
                    {Segment::CountClosedOnly, Segment::OtherKey, Segment::CountClosedOnly},
                    {V::CountClosed, V::Foreign, V::CountClosed},
                    bitshuf::StreamEnd::CountClosedEnd},
        VerdictCase{"ZeroBlock",
                    {Segment::CountClosedOnly, Segment::ZeroBlock},
                    {V::CountClosed, V::Undecipherable},
                    bitshuf::StreamEnd::Whole},
        VerdictCase{"CutInsideABlock",
                    {Segment::CountClosedOnly, Segment::Cut100},
                    {V::CountClosed},
                    bitshuf::StreamEnd::CutInsideBlock}),
    [](const ::testing::TestParamInfo<VerdictCase>& test) { return std::string(test.param.Name); });

TEST(StreamVerdicts, TheProgramWarnsOnceAtTheFirstBlockBehindALastBlock) {
  constexpr std::uint32_t key = 42;
  const Bytes first = EncipherBytes(Repeated(700, 'x'), key);
  const std::uint32_t next = keys::ComposeSteps(4096 * (first.size() / BlockSize)).Apply(key);
  const Bytes joined = Concat(first, EncipherBytes(Repeated(700, 'y'), next));
  testing_support::ChildOptions options;
  options.Arguments = {"/k42", "/d"};
  options.Input = joined;
  options.UnsetEnvironment = {"BITSHUF_KEY", "BITSHUF_THREADS"};
  const testing_support::ChildResult result =
      testing_support::RunChild(testing_support::BitshufPath(), options);
  // Its output is not the plain stream of one key stream: status 1.
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(result.Out, Concat(Repeated(700, 'x'), Repeated(700, 'y')));
  EXPECT_EQ(result.Err, "bitshuf: warning: block " + std::to_string(first.size() / BlockSize + 1) +
                            " follows the last block of a stream, the first of " +
                            std::to_string(joined.size() / BlockSize - first.size() / BlockSize) +
                            " blocks out of place: two enciphered streams may have been joined, "
                            "or the data damaged\n");
}

// The gathering that the program's batches and the page's pieces share: a
// block with no balance byte gives nothing, another key's block its data as
// found, and each is said once the input has ended.
TEST(StreamGathering, KeepsWhatTheProgramKeepsAndSaysWhatWentWrong) {
  constexpr std::uint32_t key = 77;
  const std::uint32_t third = keys::ComposeSteps(std::uint64_t{4096} * 2).Apply(key);
  Bytes cipher = Concat(EncipherBytes(Repeated(255, 0x00), key), Repeated(BlockSize, 0x00));
  cipher = Concat(cipher, EncipherBytes(Repeated(300, 'a'), key + 1));
  ASSERT_EQ(cipher.size(), 3 * BlockSize);
  Bytes foreign(cipher.begin() + 2 * BlockSize, cipher.end());
  const bitshuf::BlockShape foreignShape = bitshuf::DecipherBlock(foreign.data(), third);
  cipher = Concat(cipher, Repeated(100, 'c')); // cut inside a fourth block

  bitshuf::StreamDecoder decoder{key};
  std::vector<std::uint32_t> seeds(3);
  ASSERT_EQ(decoder.CutBlocks(cipher.data(), cipher.size(), seeds.data()), 3u);
  std::vector<bitshuf::BlockShape> shapes;
  for (std::size_t k = 0; k < 3; ++k) {
    shapes.push_back(bitshuf::DecipherBlock(cipher.data() + k * BlockSize, seeds[k]));
  }
  const std::size_t gathered = bitshuf::GatherBlocks(decoder, cipher.data(), seeds, shapes);
  Bytes expected =
      Concat(Repeated(255, 0x00),
             Bytes(foreign.begin(),
                   foreign.begin() + static_cast<std::ptrdiff_t>(foreignShape.DataLength)));
  EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + static_cast<std::ptrdiff_t>(gathered)),
            expected);

  using K = bitshuf::DamageKind;
  std::vector<std::tuple<K, bool, bool>> said;
  for (const bitshuf::DamageFinding& finding : bitshuf::DescribeDamage(decoder, true)) {
    said.emplace_back(finding.Kind, finding.Warns, finding.Fails);
  }
  const std::vector<std::tuple<K, bool, bool>> whole = {{K::LostBlocks, false, true},
                                                        {K::IrregularBlock, true, true},
                                                        {K::CutInsideBlock, false, true}};
  EXPECT_EQ(said, whole);
  // Before the end, or after a failed read, the end says nothing.
  EXPECT_EQ(bitshuf::DescribeDamage(decoder, false).size(), 2u);
}

// Files enciphered one by one under one key and joined with cat: the second
// begins with the key's own draws, and deciphers whole from there on, also
// where its blocks were cut, and deciphered, before the first of it was
// judged (the batches in flight, the page's next piece).
TEST(JoinedFiles, DecipherWholeEvenWhenCutBeforeTheJoinWasSeen) {
  constexpr std::uint32_t key = 42;
  const Bytes first = testing_support::RandomBytes(3000, 11);
  const Bytes second = testing_support::RandomBytes(5000, 12);
  const Bytes joined = Concat(EncipherBytes(first, key), EncipherBytes(second, key));
  const std::size_t blocks = joined.size() / BlockSize;
  const std::size_t firstBlocks = EncipherBytes(first, key).size() / BlockSize;
  for (const std::size_t split : {std::size_t{1}, firstBlocks, firstBlocks + 1, blocks - 1}) {
    SCOPED_TRACE(split);
    Bytes bytes = joined;
    bitshuf::StreamDecoder decoder{key};
    std::vector<std::uint32_t> seeds(blocks);
    std::vector<bitshuf::BlockShape> shapes(blocks);
    // Both pieces cut and deciphered before either is gathered.
    decoder.CutBlocks(bytes.data(), split * BlockSize, seeds.data());
    decoder.CutBlocks(bytes.data() + split * BlockSize, (blocks - split) * BlockSize,
                      seeds.data() + split);
    for (std::size_t k = 0; k < blocks; ++k) {
      shapes[k] = bitshuf::DecipherBlock(bytes.data() + k * BlockSize, seeds[k]);
    }
    Bytes plain;
    for (const auto& [from, to] : {std::pair{std::size_t{0}, split}, std::pair{split, blocks}}) {
      std::uint8_t* const piece = bytes.data() + from * BlockSize;
      const std::size_t got =
          bitshuf::GatherBlocks(decoder, piece, std::span(seeds).subspan(from, to - from),
                                std::span(shapes).subspan(from, to - from));
      plain.insert(plain.end(), piece, piece + got);
    }
    EXPECT_EQ(plain, Concat(first, second));
    EXPECT_EQ(decoder.CountIrregular(), 0u);
    EXPECT_EQ(decoder.FirstStreamStart(), firstBlocks + 1);
    const std::vector<bitshuf::DamageFinding> findings = bitshuf::DescribeDamage(decoder, true);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].Kind, bitshuf::DamageKind::JoinedStreams);
  }
}

TEST(JoinedFiles, TheProgramKeepsEveryByteAndWarnsOnceWithStatusOne) {
  constexpr std::uint32_t key = 42;
  const Bytes a = testing_support::RandomBytes(2000, 21);
  const Bytes b = Repeated(255, 0x00); // ends count-closed: no last block before the next
  const Bytes c = testing_support::RandomBytes(900000, 22);
  const std::string said =
      ": files enciphered one by one under this key were joined, and each is deciphered whole\n";
  const std::size_t aBlocks = EncipherBytes(a, key).size() / BlockSize;
  struct Case {
    std::vector<Bytes> Files;
    std::string Err;
  };
  const std::vector<Case> cases = {
      {{a, a},
       "bitshuf: warning: a second enciphered file begins at block " + std::to_string(aBlocks + 1) +
           said},
      {{b, a}, "bitshuf: warning: a second enciphered file begins at block 2" + said},
      {{a, b, a},
       "bitshuf: warning: a second enciphered file begins at block " + std::to_string(aBlocks + 1) +
           ", and 1 more after it" + said},
      // Batches in flight behind the join, on many threads and on one.
      {{c, c},
       "bitshuf: warning: a second enciphered file begins at block " +
           std::to_string(EncipherBytes(c, key).size() / BlockSize + 1) + said},
  };
  for (const Case& test : cases) {
    Bytes cipher;
    Bytes plain;
    for (const Bytes& file : test.Files) {
      cipher = Concat(cipher, EncipherBytes(file, key));
      plain = Concat(plain, file);
    }
    for (const std::string threads : {"1", "8"}) {
      SCOPED_TRACE(std::to_string(test.Files.size()) + " files, " + threads + " threads");
      testing_support::ChildOptions options;
      options.Arguments = {"/k42", "/d"};
      options.Input = cipher;
      options.UnsetEnvironment = {"BITSHUF_KEY"};
      options.SetEnvironment = {{"BITSHUF_THREADS", threads}};
      const testing_support::ChildResult result =
          testing_support::RunChild(testing_support::BitshufPath(), options);
      EXPECT_EQ(result.ExitStatus, 1);
      EXPECT_TRUE(result.Out == plain);
      EXPECT_EQ(result.Err, test.Err);
    }
  }
}

} // namespace
