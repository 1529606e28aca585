// The kernels that run held against the formats' references, and
// bitshuf's workers held against one thread, on random blocks, keys and
// streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "format_reference.h"
#include "frame/platform.h"
#include "known_answers.h"
#include "lib/bitshuf/block_encoder.h"
#include "lib/bitshuf/block_kernels.h"
#include "lib/bitshuf/block_permutation.h"
#include "lib/bitshuf/block_stream.h"
#include "lib/bytesub/subst_cipher.h"
#include "lib/bytesub/subst_kernels.h"
#include "lib/keys/cpu_features.h"
#include "lib/keys/key_lanes.h"
#include "programs/bitshuf/bitshuf_streams.h"
#include "stream_reference.h"

namespace {

using testing_support::Bytes;
using testing_support::ChildOptions;
using testing_support::ChildResult;

// Random bytes with a chosen share of one bits, so that blocks close at
// every length from 255 to 510 bytes and on either count.
Bytes RandomBytes(std::mt19937& generator, std::size_t count, double onesShare = 0.5) {
  std::bernoulli_distribution bit(onesShare);
  Bytes bytes(count);
  for (std::uint8_t& b : bytes) {
    unsigned value = 0;
    for (unsigned k = 0; k < 8; ++k) {
      value |= (bit(generator) ? 1u : 0u) << k;
    }
    b = static_cast<std::uint8_t>(value);
  }
  return bytes;
}

// CI runs the whole suite once more with FILTER_PORTABLE_KERNELS=1: this
// holds that the run then really used the portable kernels.
TEST(CpuFeatures, PortableKernelsAreForcedByTheVariable) {
  const char* value = std::getenv("FILTER_PORTABLE_KERNELS");
  const keys::CpuFeatures& features = keys::UsableCpuFeatures();
  if (value != nullptr && std::string(value) != "" && std::string(value) != "0") {
    EXPECT_FALSE(features.Sse2 || features.Avx2 || features.Popcnt);
  } else {
    GTEST_SKIP() << "FILTER_PORTABLE_KERNELS is not set: the processor's features are used";
  }
}

TEST(DrawMany, MakesTheDrawsOfDrawInOrder) {
  std::mt19937 generator(1);
  for (const std::size_t count : {0u, 1u, 7u, 15u, 16u, 31u, 33u, 100u, 4096u, 4099u}) {
    for (const unsigned wideRange : {1u, 2u, 256u, 4096u, 32768u}) {
      const auto range = static_cast<std::uint16_t>(wideRange);
      const auto seed = static_cast<std::uint32_t>(generator());
      keys::KeyStream plain{seed};
      std::vector<std::uint16_t> expected(count);
      for (std::uint16_t& draw : expected) {
        draw = plain.Draw(range);
      }
      keys::KeyStream fast{seed};
      std::vector<std::uint16_t> wide(count);
      keys::DrawMany(fast, range, wide.data(), count);
      EXPECT_EQ(wide, expected) << "count " << count << " range " << range;
      EXPECT_EQ(fast.KeySeed, plain.KeySeed);
      if (range <= 256) {
        keys::KeyStream narrowStream{seed};
        std::vector<std::uint8_t> narrow(count);
        keys::DrawMany(narrowStream, range, narrow.data(), count);
        EXPECT_TRUE(std::equal(narrow.begin(), narrow.end(), expected.begin()));
        EXPECT_EQ(narrowStream.KeySeed, plain.KeySeed);
      }
    }
  }
}

TEST(DrawMany, MatchesTheKnownKeyStream) {
  for (const auto& answer : testing_support::LoadKnownAnswers().KeyStream) {
    if (answer.Bound == 0 || (answer.Bound & (answer.Bound - 1)) != 0) {
      continue; // DrawMany serves power-of-two ranges only
    }
    keys::KeyStream keyStream{answer.Seed};
    std::vector<std::uint16_t> draws(answer.Draws.size());
    keys::DrawMany(keyStream, answer.Bound, draws.data(), draws.size());
    EXPECT_EQ(draws, answer.Draws);
    EXPECT_EQ(keyStream.KeySeed, answer.StateAfter);
  }
}

TEST(BlockPermutation, MatchesTheReference) {
  std::mt19937 generator(2);
  for (int round = 0; round < 200; ++round) {
    const double share = round % 4 == 0 ? 0.05 : round % 4 == 1 ? 0.95 : 0.5;
    const Bytes block = RandomBytes(generator, keys::BlockSize, share);
    const auto seed = static_cast<std::uint32_t>(generator());

    Bytes reference = block;
    keys::KeyStream referenceStream{seed};
    bitshuf::ShuffleBlockReference(reference.data(), referenceStream);
    Bytes run = block;
    keys::KeyStream runStream{seed};
    bitshuf::ShuffleBlock(run.data(), runStream);
    ASSERT_EQ(run, reference) << "round " << round;
    ASSERT_EQ(runStream.KeySeed, referenceStream.KeySeed);

    keys::KeyStream referenceBack{seed};
    bitshuf::UnshuffleBlockReference(reference.data(), referenceBack);
    keys::KeyStream runBack{seed};
    bitshuf::UnshuffleBlock(run.data(), runBack);
    ASSERT_EQ(run, block);
    ASSERT_EQ(reference, block);
    ASSERT_EQ(runBack.KeySeed, referenceBack.KeySeed);

    // Unshuffling a block that was never shuffled exercises the backward
    // order on its own.
    Bytes referenceOnly = block;
    keys::KeyStream referenceOnlyStream{seed};
    bitshuf::UnshuffleBlockReference(referenceOnly.data(), referenceOnlyStream);
    Bytes runOnly = block;
    keys::KeyStream runOnlyStream{seed};
    bitshuf::UnshuffleBlock(runOnly.data(), runOnlyStream);
    ASSERT_EQ(runOnly, referenceOnly);
  }
}

TEST(BlockPermutation, UnpackAndPackKeepEveryBit) {
  std::mt19937 generator(3);
  const Bytes block = RandomBytes(generator, keys::BlockSize);
  alignas(64) std::array<bitshuf::BitWord, bitshuf::BlockBits> bits{};
  bitshuf::UnpackBlock(block.data(), bits.data());
  for (std::size_t k = 0; k < bitshuf::BlockBits; ++k) {
    ASSERT_EQ(bits[k], (static_cast<unsigned>(block[k / 8]) >> (k % 8)) & 1u) << "bit " << k;
  }
  Bytes packed(keys::BlockSize);
  bitshuf::PackBlock(bits.data(), packed.data());
  EXPECT_EQ(packed, block);
}

// Every block one plain stream cuts into, taken through CompleteByte one byte
// at a time, or through CompleteBytes in runs of random length.
std::vector<Bytes> CutByteByByte(const Bytes& input) {
  std::vector<Bytes> blocks;
  bitshuf::EncoderState state;
  bitshuf::ResetBlock(state);
  for (const std::uint8_t b : input) {
    if (bitshuf::CompleteByte(state, b)) {
      blocks.emplace_back(state.BlockBuffer.begin(), state.BlockBuffer.end());
    }
  }
  if (state.BlockPos > 0) {
    bitshuf::CompleteLastBlock(state);
    blocks.emplace_back(state.BlockBuffer.begin(), state.BlockBuffer.end());
  }
  return blocks;
}

std::vector<Bytes> CutInRuns(const Bytes& input, std::mt19937& generator) {
  std::vector<Bytes> blocks;
  bitshuf::EncoderState state;
  bitshuf::ResetBlock(state);
  std::uniform_int_distribution<std::size_t> runLength(1, 1200);
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t end = std::min(input.size(), at + runLength(generator));
    // Straight into room for the most blocks the run can close, or, in
    // every third run, one block at a time in BlockBuffer.
    if (runLength(generator) % 3 == 0) {
      while (at < end) {
        const bitshuf::BlockCut cut =
            bitshuf::CompleteBytes(state, input.data() + at, end - at, state.BlockBuffer.data(), 1);
        at += cut.Used;
        if (cut.Closed == 1) {
          EXPECT_EQ(state.BlockPos, 0);
          blocks.emplace_back(state.BlockBuffer.begin(), state.BlockBuffer.end());
        }
      }
      continue;
    }
    const std::size_t most = bitshuf::MaxBlocksFor(end - at);
    Bytes room(most * keys::BlockSize);
    const bitshuf::BlockCut cut =
        bitshuf::CompleteBytes(state, input.data() + at, end - at, room.data(), most);
    EXPECT_EQ(cut.Used, end - at);
    for (std::size_t k = 0; k < cut.Closed; ++k) {
      blocks.emplace_back(room.begin() + static_cast<std::ptrdiff_t>(k * keys::BlockSize),
                          room.begin() + static_cast<std::ptrdiff_t>((k + 1) * keys::BlockSize));
    }
    at = end;
  }
  if (state.BlockPos > 0) {
    bitshuf::CompleteLastBlock(state);
    blocks.emplace_back(state.BlockBuffer.begin(), state.BlockBuffer.end());
  }
  return blocks;
}

TEST(BlockBuilding, CompleteBytesCutsAsCompleteByte) {
  std::mt19937 generator(4);
  for (int round = 0; round < 120; ++round) {
    const double share = std::uniform_real_distribution<double>(0.0, 1.0)(generator);
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 6000)(generator);
    const Bytes input = RandomBytes(generator, length, share);
    ASSERT_EQ(CutInRuns(input, generator), CutByteByByte(input))
        << "round " << round << " length " << length << " share " << share;
  }
}

// EncodeBytes and DecodeBytes over runs of random length (odd ones
// included), against EncodeByteReference and DecodeByte byte by byte,
// tables and stream compared after every run.
TEST(Substitution, RunsMatchTheByteOperations) {
  std::mt19937 generator(5);
  std::uniform_int_distribution<std::size_t> runLength(0, 9000);
  for (int round = 0; round < 20; ++round) {
    const auto seed = static_cast<std::uint32_t>(generator());
    bytesub::SubstCipher plainCipher;
    keys::KeyStream plainStream{seed};
    bytesub::BuildSubstTableReference(plainCipher, plainStream);
    bytesub::SubstCipher fastCipher = plainCipher;
    keys::KeyStream fastStream = plainStream;

    bytesub::SubstCipher plainDecoder;
    keys::KeyStream plainDecodeStream{seed};
    bytesub::BuildInverseTableReference(plainDecoder, plainDecodeStream);
    bytesub::SubstCipher fastDecoder = plainDecoder;
    keys::KeyStream fastDecodeStream = plainDecodeStream;

    for (int run = 0; run < 6; ++run) {
      // Runs of one repeated byte make each lookup meet the exchange just
      // before it.
      Bytes input = run % 3 == 0 ? Bytes(runLength(generator), 0x41)
                                 : RandomBytes(generator, runLength(generator));
      Bytes expected = input;
      for (std::uint8_t& b : expected) {
        b = bytesub::EncodeByteReference(plainCipher, plainStream, b);
      }
      Bytes enciphered = input;
      bytesub::EncodeBytes(fastCipher, fastStream, enciphered.data(), enciphered.size());
      ASSERT_EQ(enciphered, expected) << "round " << round << " run " << run;
      ASSERT_EQ(fastCipher.SubstTable, plainCipher.SubstTable);
      ASSERT_EQ(fastStream.KeySeed, plainStream.KeySeed);

      Bytes plainBack = enciphered;
      for (std::uint8_t& c : plainBack) {
        c = bytesub::DecodeByte(plainDecoder, plainDecodeStream, c);
      }
      Bytes fastBack = enciphered;
      bytesub::DecodeBytes(fastDecoder, fastDecodeStream, fastBack.data(), fastBack.size());
      ASSERT_EQ(fastBack, input);
      ASSERT_EQ(plainBack, input);
      ASSERT_EQ(fastDecoder.SubstTable, plainDecoder.SubstTable);
      ASSERT_EQ(fastDecoder.InverseTable, plainDecoder.InverseTable);
      ASSERT_EQ(fastDecodeStream.KeySeed, plainDecodeStream.KeySeed);
    }
  }
}

// The encoder in memory, with the reference permutation.
Bytes EncipherReference(const Bytes& input, std::uint32_t key) {
  return testing_support::ExpectBitshufEncode(input, key).Output;
}

ChildResult RunBitshuf(const std::string& threads, const Bytes& input,
                       std::vector<std::string> arguments) {
  ChildOptions options;
  options.Arguments = std::move(arguments);
  options.Input = input;
  options.SetEnvironment = {{"BITSHUF_THREADS", threads}};
  return testing_support::RunChild(testing_support::BitshufPath(), options);
}

TEST(BitshufThreads, KnownAnswersOnEveryThreadCount) {
  for (const auto& answer : testing_support::FilterAnswersOf("bitshuf")) {
    const std::vector<std::string> arguments = testing_support::SplitTail(answer.Tail);
    std::vector<std::string> decode = arguments;
    decode.push_back("/d");
    for (const std::string threads : {"1", "2", "5"}) {
      const ChildResult enciphered = RunBitshuf(threads, answer.Plain, arguments);
      EXPECT_EQ(enciphered.ExitStatus, 0) << enciphered.Err;
      EXPECT_EQ(enciphered.Out, answer.Cipher) << answer.Tail << " threads " << threads;
      const ChildResult deciphered = RunBitshuf(threads, answer.Cipher, decode);
      EXPECT_EQ(deciphered.ExitStatus, 0) << deciphered.Err;
      EXPECT_EQ(deciphered.Out, answer.Plain) << answer.Tail << " threads " << threads;
    }
  }
}

// Lengths around and across the workers' batches (128 blocks a worker, four
// batches in flight), random keys and thread counts: the same bytes as the
// encoder in memory with the reference permutation, and back.
TEST(BitshufThreads, OutputIsTheSingleThreadedOutput) {
  struct Case {
    std::size_t Length;
    const char* Threads;
    double OnesShare;
  };
  const std::size_t batch = 2 * 128 * 510; // plain bytes in one batch of 2 workers
  const std::vector<Case> cases = {
      {0, "2", 0.5},        {1, "3", 0.5},         {509, "8", 0.5},
      {510, "2", 0.1},      {511, "16", 0.9},      {1020, "5", 0.5},
      {batch, "2", 0.5},    {batch + 3, "2", 0.5}, {4 * batch + 700, "2", 0.3},
      {300000, "3", 0.7},   {1 << 21, "16", 0.5},  {1 << 22, "2", 0.5},
      {1 << 20, "40", 0.5}, // more workers than batches hold blocks for
  };
  std::mt19937 generator(6);
  for (const Case& c : cases) {
    const Bytes input = RandomBytes(generator, c.Length, c.OnesShare);
    const auto key = static_cast<std::uint32_t>(generator() & 0x7FFFFFFFu);
    const std::string keyArgument = "/k" + std::to_string(key);
    const Bytes expected = EncipherReference(input, key);
    const ChildResult enciphered = RunBitshuf(c.Threads, input, {keyArgument});
    ASSERT_EQ(enciphered.ExitStatus, 0) << enciphered.Err;
    ASSERT_EQ(enciphered.Out, expected) << "length " << c.Length << " threads " << c.Threads;
    const ChildResult deciphered = RunBitshuf(c.Threads, expected, {keyArgument, "/d"});
    ASSERT_EQ(deciphered.ExitStatus, 0) << deciphered.Err;
    ASSERT_EQ(deciphered.Out, input) << "length " << c.Length << " threads " << c.Threads;
  }
}

// Input in small pieces with pauses: the workers are handed what each short
// read completed, and the bytes stay the same.
TEST(BitshufThreads, SlowInputGivesTheSameBytes) {
  std::mt19937 generator(7);
  const Bytes input = RandomBytes(generator, 20000);
  const Bytes expected = EncipherReference(input, 99);
  ChildOptions options;
  options.Arguments = {"/k99"};
  options.Input = input;
  options.SetEnvironment = {{"BITSHUF_THREADS", "4"}};
  options.PieceMin = 1;
  options.PieceMax = 700;
  options.Pause = std::chrono::microseconds(200);
  const ChildResult enciphered = testing_support::RunChild(testing_support::BitshufPath(), options);
  ASSERT_EQ(enciphered.ExitStatus, 0) << enciphered.Err;
  ASSERT_EQ(enciphered.Out, expected);
  options.Arguments = {"/k99", "/d"};
  options.Input = expected;
  const ChildResult deciphered = testing_support::RunChild(testing_support::BitshufPath(), options);
  ASSERT_EQ(deciphered.ExitStatus, 0) << deciphered.Err;
  EXPECT_EQ(deciphered.Out, input);
}

// Input that cannot be deciphered whole: the workers write what one thread
// writes, and stop with the same status and message.
TEST(BitshufThreads, FailingInputEndsAsOnOneThread) {
  std::mt19937 generator(8);
  const Bytes plain = RandomBytes(generator, 400000);
  const Bytes cipher = EncipherReference(plain, 7);
  Bytes truncated(cipher.begin(), cipher.end() - 100);
  Bytes undecipherable = cipher;
  std::fill_n(undecipherable.begin() + 300 * 512, 512, 0x00); // no balance byte
  for (const Bytes& input : {truncated, undecipherable}) {
    const ChildResult single = RunBitshuf("1", input, {"/k7", "/d"});
    EXPECT_EQ(single.ExitStatus, 1);
    EXPECT_FALSE(single.Out.empty());
    for (const std::string threads : {"2", "6"}) {
      const ChildResult parallel = RunBitshuf(threads, input, {"/k7", "/d"});
      EXPECT_EQ(parallel.ExitStatus, single.ExitStatus);
      EXPECT_EQ(parallel.Out, single.Out);
      EXPECT_EQ(parallel.Err, single.Err);
    }
  }
}

// A failed write stops the workers and the run, in either direction.
TEST(BitshufThreads, FailedWriteEndsTheRun) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no device that is always full (/dev/full)";
#else
  std::mt19937 generator(9);
  const Bytes plain = RandomBytes(generator, 1 << 20);
  const Bytes cipher = EncipherReference(plain, 5);
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  for (const bool decode : {false, true}) {
    ChildOptions options;
    options.Arguments = {"/k5"};
    if (decode) {
      options.Arguments.push_back("/d");
    }
    options.Input = decode ? cipher : plain;
    options.SetEnvironment = {{"BITSHUF_THREADS", "4"}};
    options.StdoutFd = full;
    const ChildResult result = testing_support::RunChild(testing_support::BitshufPath(), options);
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(result.Err, "bitshuf: write error: No space left on device\n");
  }
  ::close(full);
#endif
}

TEST(BitshufThreads, RefusesACountThatIsNotAWholeNumberFrom1To1024) {
  // A value that blanks alone spoil is told so, with the platform's advice.
  const std::string starts =
      ": it starts with a blank" + frame::platform::AdviseOnBlank("BITSHUF_THREADS", true);
  const std::string ends =
      ": it ends with a blank" + frame::platform::AdviseOnBlank("BITSHUF_THREADS", false);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"0", ""},     {"1025", ""},   {"-1", ""},   {"abc", ""}, {"", ""},
      {"1.5", ""},   {" 4", starts}, {"4 ", ends}, {"+4", ""},  {"99999999999999999999", ""},
      {" 1025 ", ""}};
  for (const auto& [value, blank] : rows) {
    for (const std::string direction : {"", "/d"}) {
      std::vector<std::string> arguments = {"/k1"};
      if (!direction.empty()) {
        arguments.push_back(direction);
      }
      const ChildResult result = RunBitshuf(value, Bytes(1000, 0x42), arguments);
      EXPECT_EQ(result.ExitStatus, 2) << "'" << value << "'";
      EXPECT_TRUE(result.Out.empty()) << "'" << value << "'";
      EXPECT_EQ(result.Err,
                "bitshuf: BITSHUF_THREADS: not a whole number from 1 to 1024" + blank + "\n")
          << "'" << value << "'";
    }
  }
}

TEST(BitshufThreads, ParsesWholeNumbersFrom1To1024) {
  EXPECT_EQ(frame::ParseThreadCount("1"), 1u);
  EXPECT_EQ(frame::ParseThreadCount("1024"), 1024u);
  EXPECT_EQ(frame::ParseThreadCount("0016"), 16u);
  EXPECT_EQ(frame::ParseThreadCount("1025"), std::nullopt);
  EXPECT_EQ(frame::ParseThreadCount("00000000001"), 1u);
}

} // namespace
