// Both built programs fed through a pipe in small pieces with pauses, so
// that they see many short reads: the output must be what one feed of the
// whole input gives. Also bitshuf's refusals of input it cannot decipher.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "known_answers.h"

namespace {

using testing_support::Bytes;
using testing_support::ChildResult;
using namespace std::chrono_literals;

const char* const KeySwitch = "/k4711";

struct Mode {
  const char* Name;
  const char* Program;
  bool Decode;
};
void PrintTo(const Mode& value, std::ostream* out) { *out << value.Name; }

// How the input reaches the pipe; PieceMax 0 is one write of all of it.
struct Feed {
  std::size_t PieceMin;
  std::size_t PieceMax;
  std::chrono::microseconds Pause;
};

const Feed AtOnce{1, 0, 0us};

ChildResult RunFed(const char* program, bool decode, const Bytes& input, const Feed& feed) {
  testing_support::ChildOptions options;
  options.Arguments = {KeySwitch};
  if (decode) {
    options.Arguments.emplace_back("/d");
  }
  options.Input = input;
  options.PieceMin = feed.PieceMin;
  options.PieceMax = feed.PieceMax;
  options.Pause = feed.Pause;
  return testing_support::RunChild(testing_support::ProgramPath(program), options);
}

// Plain bytes for encoding; for decoding, their encipherment fed at once.
Bytes InputFor(const Mode& mode, const Bytes& plain) {
  if (!mode.Decode) {
    return plain;
  }
  const ChildResult enciphered = RunFed(mode.Program, false, plain, AtOnce);
  EXPECT_EQ(enciphered.ExitStatus, 0) << enciphered.Err;
  return enciphered.Out;
}

Bytes MixedBytes(std::size_t count) {
  std::mt19937 random(static_cast<std::uint32_t>(count));
  const std::string text = "Every key-dependent choice comes from one generator.\n";
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Text, zeros and random bytes in turn, a few hundred bytes each.
    const std::size_t part = i / 300 % 3;
    bytes[i] = part == 0   ? static_cast<std::uint8_t>(text[i % text.size()])
               : part == 1 ? std::uint8_t{0}
                           : static_cast<std::uint8_t>(random());
  }
  return bytes;
}

class PipeFeed : public ::testing::TestWithParam<Mode> {
protected:
  // Feeds `input` at once and then each way in `feeds`; every run must
  // succeed with the same output. Returns that output.
  Bytes ExpectSameOutputForEveryFeed(const Bytes& input, const std::vector<Feed>& feeds) {
    const Mode& mode = GetParam();
    const ChildResult whole = RunFed(mode.Program, mode.Decode, input, AtOnce);
    EXPECT_EQ(whole.ExitStatus, 0) << whole.Err;
    EXPECT_EQ(whole.Err, "");
    if (std::string(mode.Program) == "bytesub") {
      EXPECT_EQ(whole.Out.size(), input.size());
    }
    for (const Feed& feed : feeds) {
      const ChildResult pieces = RunFed(mode.Program, mode.Decode, input, feed);
      EXPECT_EQ(pieces.ExitStatus, 0) << pieces.Err;
      EXPECT_EQ(pieces.Out, whole.Out) << "pieces of " << feed.PieceMin << " to " << feed.PieceMax
                                       << " bytes, " << input.size() << " bytes in all";
    }
    return whole.Out;
  }
};

TEST_P(PipeFeed, SmallSlowPiecesGiveTheBytesOfOneFeed) {
  const Bytes plain = MixedBytes(20000);
  const Bytes output =
      ExpectSameOutputForEveryFeed(InputFor(GetParam(), plain), {{1, 64, 200us}, {1, 700, 200us}});
  if (GetParam().Decode) {
    EXPECT_EQ(output, plain);
  }
}

TEST_P(PipeFeed, InputsAroundOneBlockGiveTheSameBytesHoweverCut) {
  for (const std::size_t n : {511u, 512u, 513u}) {
    ExpectSameOutputForEveryFeed(InputFor(GetParam(), MixedBytes(n)),
                                 {{512, 512, 200us}, {1, 7, 200us}, {100, 700, 200us}});
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PipeFeed,
                         ::testing::Values(Mode{"BitshufEncode", "bitshuf", false},
                                           Mode{"BitshufDecode", "bitshuf", true},
                                           Mode{"BytesubEncode", "bytesub", false},
                                           Mode{"BytesubDecode", "bytesub", true}),
                         [](const ::testing::TestParamInfo<Mode>& mode) {
                           return std::string(mode.param.Name);
                         });

// ---------------------------------------------------------------------------
// bitshuf /d on input it cannot decipher

struct RefusalCase {
  const char* Name;
  std::size_t CutAt;       // the enciphered input is cut to this length...
  std::size_t ZeroBlockAt; // ...or has the block here overwritten with 512 zero bytes
  std::size_t PlainFirst;  // the plain bytes written: from here...
  std::size_t PlainKept;   // ...this many
  const char* Message;
};
void PrintTo(const RefusalCase& value, std::ostream* out) { *out << value.Name; }

constexpr std::size_t NoCut = SIZE_MAX;

class BitshufRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BitshufRefusals, EveryWholeBlockStaysWrittenAndTheRunFails) {
  const RefusalCase& refusal = GetParam();
  // Two count-closed blocks of 255 bytes each, then a last block of 100.
  Bytes plain(255, 0x00);
  plain.insert(plain.end(), 255, 0xFF);
  const Bytes tail = MixedBytes(100);
  plain.insert(plain.end(), tail.begin(), tail.end());
  const ChildResult enciphered = RunFed("bitshuf", false, plain, AtOnce);
  ASSERT_EQ(enciphered.Out.size(), 3 * 512u);

  Bytes input = enciphered.Out;
  if (refusal.CutAt != NoCut) {
    input.resize(refusal.CutAt);
  } else {
    std::fill_n(input.begin() + static_cast<std::ptrdiff_t>(refusal.ZeroBlockAt), 512, 0x00);
  }
  for (const Feed& feed : {AtOnce, Feed{1, 700, 200us}}) {
    const ChildResult result = RunFed("bitshuf", true, input, feed);
    EXPECT_EQ(result.ExitStatus, 1);
    const auto first = plain.begin() + static_cast<std::ptrdiff_t>(refusal.PlainFirst);
    EXPECT_EQ(result.Out, Bytes(first, first + static_cast<std::ptrdiff_t>(refusal.PlainKept)));
    EXPECT_EQ(result.Err.rfind("bitshuf: ", 0), 0u) << result.Err;
    EXPECT_NE(result.Err.find(refusal.Message), std::string::npos) << result.Err;
    EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), 1) << result.Err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BitshufRefusals,
    ::testing::Values(
        RefusalCase{"CutInFirstBlock", 100, 0, 0, 0, "inside a 512-byte block"},
        RefusalCase{"CutOneByteIntoThirdBlock", 1025, 0, 0, 510, "inside a 512-byte block"},
        RefusalCase{"CutOneByteShortOfTheEnd", 1535, 0, 0, 510, "inside a 512-byte block"},
        RefusalCase{"ZeroBlockFirst", NoCut, 0, 255, 355, "block 1 holds no balance byte"},
        RefusalCase{"ZeroBlockAfterTwoBlocks", NoCut, 1024, 0, 510,
                    "block 3 holds no balance byte"}),
    [](const ::testing::TestParamInfo<RefusalCase>& refusal) {
      return std::string(refusal.param.Name);
    });

} // namespace
