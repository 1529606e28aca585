// The key stream against independent known answers, and the jump over many
// steps that lets a block's draws start anywhere in the stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "known_answers.h"
#include "lib/keys/key_stream.h"

namespace {

using keys::ComposeSteps;
using keys::KeyStream;

TEST(KeyStream, MatchesKnownAnswers) {
  const auto& answers = testing_support::LoadKnownAnswers().KeyStream;
  ASSERT_FALSE(answers.empty());
  for (const auto& answer : answers) {
    SCOPED_TRACE(testing::Message() << "seed " << answer.Seed << ", bound " << answer.Bound);
    KeyStream keyStream{answer.Seed};
    for (const std::uint16_t expected : answer.Draws) {
      EXPECT_EQ(keyStream.Draw(answer.Bound), expected);
    }
    EXPECT_EQ(keyStream.KeySeed, answer.StateAfter);
  }
}

TEST(KeyStream, DrawOfZeroAndOneGiveZeroAndStillAdvance) {
  for (const std::uint32_t seed : {0u, 1u, 20021u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    for (const std::uint16_t bound : {std::uint16_t{0}, std::uint16_t{1}}) {
      KeyStream drawn{seed};
      KeyStream reference{seed};
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(drawn.Draw(bound), 0u);
        reference.Draw(4096);
        EXPECT_EQ(drawn.KeySeed, reference.KeySeed) << "seed " << seed << ", bound " << bound;
      }
    }
  }
}

TEST(KeyStream, DrawStaysBelowEveryBound) {
  KeyStream keyStream{12345u};
  for (std::uint32_t bound = 1; bound <= 65535; ++bound) {
    const auto n = static_cast<std::uint16_t>(bound);
    ASSERT_LT(keyStream.Draw(n), n);
  }
  // The largest value below the largest bound occurs: the result is a
  // remainder of the high half, not a scaling of it.
  bool sawLargest = false;
  for (int i = 0; i < 20'000'000 && !sawLargest; ++i) {
    sawLargest = keyStream.Draw(65535) == 65534;
  }
  EXPECT_TRUE(sawLargest);
}

TEST(KeyStream, MultiplicationWrapsModulo32Bits) {
  KeyStream top{0xFFFFFFFFu};
  top.Draw(0);
  EXPECT_EQ(top.KeySeed, 4160191484u); // -134775813 + 1
  KeyStream half{0x80000000u};
  half.Draw(0);
  EXPECT_EQ(half.KeySeed, 0x80000001u); // an odd multiplier keeps bit 31 alone
}

TEST(KeyStream, SkipEqualsSingleSteps) {
  for (const std::uint64_t count : {0ull, 1ull, 2ull, 4095ull, 4096ull, 4096ull * 1000 + 7}) {
    for (const std::uint32_t seed : {0u, 0xDEADBEEFu}) {
      KeyStream stepped{seed};
      for (std::uint64_t i = 0; i < count; ++i) {
        stepped.Draw(0);
      }
      KeyStream skipped{seed};
      skipped.Skip(count);
      EXPECT_EQ(skipped.KeySeed, stepped.KeySeed) << "count " << count;
      EXPECT_EQ(ComposeSteps(count).Apply(seed), stepped.KeySeed) << "count " << count;
    }
  }
}

TEST(KeyStream, SkipOfLargeCountsFollowsTheFullPeriod) {
  // The generator has full period 2^32, so counts beyond it fold back.
  constexpr std::uint64_t Period = 1ull << 32;
  EXPECT_EQ(ComposeSteps(Period).Multiplier, 1u);
  EXPECT_EQ(ComposeSteps(Period).Increment, 0u);
  const std::uint32_t seed = 0x12345678u;
  for (const std::uint64_t count : {4096ull, 999'999'937ull}) {
    KeyStream direct{seed};
    direct.Skip(count);
    KeyStream folded{seed};
    folded.Skip(Period * 5 + count);
    EXPECT_EQ(folded.KeySeed, direct.KeySeed) << "count " << count;
    KeyStream split{seed};
    split.Skip(count / 3);
    split.Skip(count - count / 3);
    EXPECT_EQ(split.KeySeed, direct.KeySeed) << "count " << count;
  }
  // 2^64 - 1 steps are 2^32 - 1 steps: one more step closes the cycle.
  KeyStream largest{seed};
  largest.Skip(std::numeric_limits<std::uint64_t>::max());
  largest.Draw(0);
  EXPECT_EQ(largest.KeySeed, seed);
  // Half a period away is another state.
  KeyStream halfway{seed};
  halfway.Skip(Period / 2);
  EXPECT_NE(halfway.KeySeed, seed);
}

} // namespace
