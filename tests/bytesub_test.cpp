// The bytesub substitution on bytes in memory: the tables, the byte
// operations and the whole cipher, by the references and by the routines
// that run, against the independent known answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "format_reference.h"
#include "known_answers.h"
#include "lib/bytesub/subst_cipher.h"
#include "lib/bytesub/subst_kernels.h"
#include "lib/keys/build_settings.h"
#include "test_keys.h"

namespace {

using bytesub::SubstCipher;
using keys::KeyStream;
using testing_support::Bytes;
using testing_support::KeyOfTail;
using testing_support::RandomBytes;
using testing_support::StateAfterDraws;

// What SubstEncodeStream writes for `bytes`, by the references, without the
// streams.
Bytes EncipherBytes(Bytes bytes, std::uint32_t key) {
  KeyStream keyStream{key};
  SubstCipher cipher;
  bytesub::BuildSubstTableReference(cipher, keyStream);
  for (std::uint8_t& b : bytes) {
    b = bytesub::EncodeByteReference(cipher, keyStream, b);
  }
  return bytes;
}

Bytes DecipherBytes(Bytes bytes, std::uint32_t key) {
  KeyStream keyStream{key};
  SubstCipher cipher;
  bytesub::BuildInverseTableReference(cipher, keyStream);
  for (std::uint8_t& b : bytes) {
    b = bytesub::DecodeByte(cipher, keyStream, b);
  }
  return bytes;
}

// The same by the routines that run, the whole input as one run.
Bytes EncipherRun(Bytes bytes, std::uint32_t key) {
  KeyStream keyStream{key};
  SubstCipher cipher;
  bytesub::BuildSubstTable(cipher, keyStream);
  bytesub::EncodeBytes(cipher, keyStream, bytes.data(), bytes.size());
  return bytes;
}

Bytes DecipherRun(Bytes bytes, std::uint32_t key) {
  KeyStream keyStream{key};
  SubstCipher cipher;
  bytesub::BuildInverseTable(cipher, keyStream);
  bytesub::DecodeBytes(cipher, keyStream, bytes.data(), bytes.size());
  return bytes;
}

bool InverseHolds(const SubstCipher& cipher) {
  for (unsigned x = 0; x < 256; ++x) {
    if (cipher.InverseTable[cipher.SubstTable[x]] != x ||
        cipher.SubstTable[cipher.InverseTable[x]] != x) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Known answers

class BytesubKnownAnswers : public ::testing::TestWithParam<testing_support::FilterAnswer> {};

TEST_P(BytesubKnownAnswers, EnciphersAndDeciphersInMemory) {
  const auto& answer = GetParam();
  const std::uint32_t key = KeyOfTail(answer.Tail);
  EXPECT_EQ(testing_support::FormatHex(EncipherBytes(answer.Plain, key)),
            testing_support::FormatHex(answer.Cipher));
  EXPECT_EQ(DecipherBytes(answer.Cipher, key), answer.Plain);
}

TEST_P(BytesubKnownAnswers, EnciphersAndDeciphersByTheRoutinesThatRun) {
  const auto& answer = GetParam();
  const std::uint32_t key = KeyOfTail(answer.Tail);
  EXPECT_EQ(testing_support::FormatHex(EncipherRun(answer.Plain, key)),
            testing_support::FormatHex(answer.Cipher));
  EXPECT_EQ(DecipherRun(answer.Cipher, key), answer.Plain);
}

INSTANTIATE_TEST_SUITE_P(Vectors, BytesubKnownAnswers,
                         ::testing::ValuesIn(testing_support::FilterAnswersOf("bytesub")));

// ---------------------------------------------------------------------------
// Tables

TEST(SubstTables, ArePermutationsAndInversesAfterExactly256Draws) {
  std::vector<std::uint32_t> keys{0u,
                                  1u,
                                  42u,
                                  2147483647u,
                                  0x80000000u,
                                  0x80000001u, // -2147483647
                                  0xFFFFFFFFu, // -1
                                  0xFFFFFF85u, // -123
                                  keys::DefaultKey,
                                  keys::FallbackKey};
  std::mt19937 random(2024);
  for (int n = 0; n < 200; ++n) {
    keys.push_back(static_cast<std::uint32_t>(random()));
  }
  std::array<std::uint8_t, 256> identity;
  std::iota(identity.begin(), identity.end(), std::uint8_t{0});
  for (const std::uint32_t key : keys) {
    SCOPED_TRACE("key " + std::to_string(key));
    KeyStream encoderStream{key};
    SubstCipher encoder;
    bytesub::BuildSubstTable(encoder, encoderStream);
    std::array<std::uint8_t, 256> sorted = encoder.SubstTable;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, identity);
    EXPECT_EQ(encoderStream.KeySeed, StateAfterDraws(key, 256));

    KeyStream decoderStream{key};
    SubstCipher decoder;
    bytesub::BuildInverseTable(decoder, decoderStream);
    EXPECT_EQ(decoder.SubstTable, encoder.SubstTable);
    EXPECT_TRUE(InverseHolds(decoder));
    EXPECT_EQ(decoderStream.KeySeed, encoderStream.KeySeed);
  }
}

TEST(SubstTables, SwapBytesExchangesTwoEntriesAndKeepsOne) {
  std::array<std::uint8_t, 3> entries{7, 8, 9};
  bytesub::SwapBytes(entries[1], entries[1]);
  EXPECT_EQ(entries, (std::array<std::uint8_t, 3>{7, 8, 9}));
  bytesub::SwapBytes(entries[0], entries[2]);
  EXPECT_EQ(entries, (std::array<std::uint8_t, 3>{9, 8, 7}));
}

// ---------------------------------------------------------------------------
// Byte operations

TEST(SubstBytes, DecoderKeepsTheInverseAndTheEncodersTableByteAfterByte) {
  const Bytes plain = RandomBytes(20000, 3);
  KeyStream encoderStream{777};
  KeyStream decoderStream{777};
  SubstCipher encoder;
  SubstCipher decoder;
  bytesub::BuildSubstTable(encoder, encoderStream);
  bytesub::BuildInverseTable(decoder, decoderStream);
  for (std::size_t n = 0; n < plain.size(); ++n) {
    const std::uint8_t c = bytesub::EncodeByteReference(encoder, encoderStream, plain[n]);
    ASSERT_EQ(bytesub::DecodeByte(decoder, decoderStream, c), plain[n]) << "byte " << n;
    ASSERT_EQ(decoder.SubstTable, encoder.SubstTable) << "byte " << n;
    ASSERT_TRUE(InverseHolds(decoder)) << "byte " << n;
  }
  EXPECT_EQ(decoderStream.KeySeed, StateAfterDraws(777, 256 + plain.size()));
}

TEST(SubstBytes, PrefixDeciphersToThePrefix) {
  const Bytes plain = RandomBytes(1000, 4);
  const Bytes cipher = EncipherBytes(plain, 31);
  for (const std::size_t m : {0u, 1u, 255u, 256u, 257u, 511u, 512u, 513u, 999u, 1000u}) {
    const Bytes prefix(cipher.begin(), cipher.begin() + static_cast<std::ptrdiff_t>(m));
    EXPECT_EQ(DecipherBytes(prefix, 31), Bytes(plain.begin(), plain.begin() + std::ssize(prefix)))
        << m;
  }
}

TEST(SubstBytes, AnotherKeyGivesOtherBytesOfTheSameLength) {
  const Bytes plain = RandomBytes(1000, 5);
  const Bytes other = DecipherBytes(EncipherBytes(plain, 31), 32);
  EXPECT_EQ(other.size(), plain.size());
  EXPECT_NE(other, plain);
}

TEST(SubstBytes, NeighboursInARunAreEqualExactlyWhenTheDrawNamesTheByte) {
  for (const std::uint8_t b : {std::uint8_t{0x00}, std::uint8_t{'A'}, std::uint8_t{0xFF}}) {
    for (const std::uint32_t key : {0u, 0xFFFFFFFFu, keys::DefaultKey}) {
      const Bytes cipher = EncipherBytes(Bytes(4000, b), key);
      KeyStream replay{key};
      for (int n = 0; n < 256; ++n) {
        replay.Draw(256);
      }
      std::size_t equalPairs = 0;
      for (std::size_t n = 0; n + 1 < cipher.size(); ++n) {
        const bool drawNamesByte = replay.Draw(256) == b;
        EXPECT_EQ(cipher[n] == cipher[n + 1], drawNamesByte) << "byte " << n << ", key " << key;
        equalPairs += drawNamesByte ? 1u : 0u;
      }
      EXPECT_GT(equalPairs, 0u) << "key " << key; // the case must occur to be tested
    }
  }
}

} // namespace
