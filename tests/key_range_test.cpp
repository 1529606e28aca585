// The part of the keys a search covers, as findkey's --from/--to and the
// page's range fields give it: keys as "/k" takes them, both ends included.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/keysearch/key_range.h"

namespace {

using keysearch::CipherFormat;
using keysearch::ClassRange;

TEST(ReadKeyNumber, TakesTheNumberAsSlashKDoes) {
  const struct {
    const char* Text;
    std::optional<std::int32_t> Key;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"-0007", -7},
      {"2147483647", 2147483647},
      {"-2147483647", -2147483647},
      {"300000000", 300000000},
      {"2147483648", std::nullopt},
      {"-2147483648", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"1-2", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keysearch::ReadKeyNumber(c.Text), c.Key) << '"' << c.Text << '"';
  }
}

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

Ranges ListRanges(const std::vector<ClassRange>& ranges) {
  Ranges listed;
  for (const ClassRange& range : ranges) {
    listed.emplace_back(range.First, range.End);
  }
  return listed;
}

TEST(ResolveKeyPart, BothEndsIncludedAndEveryClassOnce) {
  constexpr std::uint32_t Bitshuf = keysearch::BitshufClassCount;
  constexpr std::uint32_t Bytesub = keysearch::BytesubClassCount;
  const struct {
    CipherFormat Format;
    std::optional<std::int64_t> First;
    std::optional<std::int64_t> Last;
    Ranges Expected;
    std::uint64_t Classes;
  } cases[] = {
      {CipherFormat::Bitshuf, std::nullopt, std::nullopt, {{0, Bitshuf}}, Bitshuf},
      {CipherFormat::Bytesub, std::nullopt, std::nullopt, {{0, Bytesub}}, Bytesub},
      {CipherFormat::Bitshuf, 5, 5, {{5, 6}}, 1},
      {CipherFormat::Bitshuf, 90, 100, {{90, 101}}, 11},
      {CipherFormat::Bitshuf, 134217728, std::nullopt, {{134217728, Bitshuf}}, 134217728},
      {CipherFormat::Bitshuf, std::nullopt, 134217727, {{0, 134217728}}, 134217728},
      // Across a multiple of the class count: the last classes and the first.
      {CipherFormat::Bitshuf, -10, 5, {{Bitshuf - 10, Bitshuf}, {0, 6}}, 16},
      {CipherFormat::Bitshuf, -10, std::nullopt, {{Bitshuf - 10, Bitshuf}}, 10},
      // Keys above the class count are their class.
      {CipherFormat::Bitshuf, 300000000, 300000010, {{31564544, 31564555}}, 11},
      {CipherFormat::Bytesub, 16777216, 16777216, {{0, 1}}, 1},
      {CipherFormat::Bytesub, -2147483647, -2147483647, {{1, 2}}, 1},
      // As many keys as classes, or more: every class, once.
      {CipherFormat::Bytesub, 0, 16777216, {{0, Bytesub}}, Bytesub},
      {CipherFormat::Bitshuf, -2147483647, 2147483647, {{0, Bitshuf}}, Bitshuf},
      {CipherFormat::Bitshuf, 9, 3, {}, 0},
  };
  for (const auto& c : cases) {
    const keysearch::KeyPart part = keysearch::ResolveKeyPart(c.Format, c.First, c.Last);
    const std::string name = std::to_string(c.First.value_or(-1)) + ".." +
                             std::to_string(c.Last.value_or(-1)) +
                             (c.Format == CipherFormat::Bitshuf ? " bitshuf" : " bytesub");
    EXPECT_EQ(ListRanges(part.Ranges), c.Expected) << name;
    EXPECT_EQ(part.Classes, c.Classes) << name;
  }
}

// A search split at any key covers every key once: the two parts' classes
// join without a gap or an overlap.
TEST(ResolveKeyPart, TwoPartsSplitAtAKeyJoinExactly) {
  for (const std::int64_t split : {-1, 0, 1, 65535, 134217728, 268435455, 268435456}) {
    const auto below = keysearch::ResolveKeyPart(CipherFormat::Bitshuf, split - 100, split);
    const auto above = keysearch::ResolveKeyPart(CipherFormat::Bitshuf, split + 1, split + 400);
    EXPECT_EQ(below.Classes + above.Classes, 501u) << split;
    EXPECT_EQ(below.Ranges.back().End % keysearch::BitshufClassCount, above.Ranges.front().First)
        << split;
  }
}

} // namespace
