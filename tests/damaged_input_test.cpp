// bitshuf /d on damaged enciphered files, run as built: a table of damage
// (which bytes of the file, what they became), what is kept of the plain
// text, and the lines and status the run ends with. The kept bytes come from
// an undamaged enciphering: block k's plain data, as the encoder cut it.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "known_answers.h"
#include "lib/bitshuf/block_check.h"
#include "lib/bitshuf/block_stream.h"
#include "stream_reference.h"
#include "test_files.h"

namespace {

using keys::BlockSize;
using testing_support::Bytes;
using testing_support::ChildOptions;
using testing_support::ChildResult;
using testing_support::Descriptor;
using testing_support::PrivateFlags;
using testing_support::TemporaryFolder;

constexpr std::uint32_t Key = 4711;

// About 120 KB of text, as an old letter or note is.
Bytes MakeText() {
  static const char* const words[] = {"the",  "tape",   "sector", "of",  "a",     "floppy",
                                      "read", "letter", "and",    "old", "files", "DOS"};
  std::minstd_rand random(17);
  Bytes text;
  while (text.size() < 120000) {
    const std::string word = words[random() % 12];
    text.insert(text.end(), word.begin(), word.end());
    text.push_back(random() % 9 == 0 ? '\n' : ' ');
  }
  return text;
}

struct Enciphered {
  Bytes Cipher;
  std::vector<Bytes> Pieces; // block k's plain data, k from 0
};

// The encoder's own blocks, before and after their permutation.
Enciphered Encipher(const Bytes& plain) {
  Enciphered result;
  testing_support::CutStream cut = testing_support::CutWholeStream(plain, Key);
  for (std::size_t k = 0; k < cut.Count; ++k) {
    const std::uint8_t* block = cut.Blocks.data() + k * BlockSize;
    result.Pieces.emplace_back(block, block + bitshuf::CheckPlainBlock(block).DataLength);
  }
  bitshuf::ShuffleBlocks(cut.Blocks.data(), cut.Seeds.data(), cut.Count);
  result.Cipher = std::move(cut.Blocks);
  return result;
}

struct Overwrite {
  std::size_t First; // byte of the enciphered file, from 0
  std::size_t Count;
  std::uint8_t Value;
};

// Block k (from 1) read as `value` throughout: an unreadable sector.
Overwrite Sector(std::size_t k, std::uint8_t value = 0x00) {
  return {(k - 1) * BlockSize, BlockSize, value};
}

struct DamageCase {
  const char* Name;
  std::vector<Overwrite> Writes;
  std::size_t CutShortBy = 0;    // bytes taken off the end
  std::vector<std::size_t> Lost; // blocks (from 1) whose data is missing from the output
  std::size_t Garbled = 0;       // a block (from 1) whose output is not its plain data; 0: none
  std::string Err;               // every line the run ends with
};

void PrintTo(const DamageCase& value, std::ostream* out) { *out << value.Name; }

const Enciphered& Undamaged() {
  static const Enciphered enciphered = Encipher(MakeText());
  return enciphered;
}

Bytes Damage(const DamageCase& test) {
  Bytes input = Undamaged().Cipher;
  for (const Overwrite& write : test.Writes) {
    std::fill_n(input.begin() + static_cast<std::ptrdiff_t>(write.First), write.Count, write.Value);
  }
  input.resize(input.size() - test.CutShortBy);
  return input;
}

// The plain data of blocks `first` to `last` (from 1), but the lost ones.
Bytes KeptOf(const DamageCase& test, std::size_t first, std::size_t last) {
  Bytes kept;
  for (std::size_t k = first; k <= last; ++k) {
    if (std::find(test.Lost.begin(), test.Lost.end(), k) == test.Lost.end()) {
      const Bytes& piece = Undamaged().Pieces[k - 1];
      kept.insert(kept.end(), piece.begin(), piece.end());
    }
  }
  return kept;
}

class DamagedInput : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedInput, KeepsEveryBlockItCanAndSaysWhatItCannot) {
  const DamageCase& test = GetParam();
  // The text is fixed, and so are its blocks.
  ASSERT_EQ(Undamaged().Pieces.size(), 271u);
  const Bytes input = Damage(test);
  // The blocks that the input still holds whole.
  const std::size_t whole = input.size() / BlockSize;
  const std::size_t garbled = test.Garbled;
  const Bytes before = KeptOf(test, 1, garbled > 0 ? garbled - 1 : whole);
  const Bytes after = garbled > 0 ? KeptOf(test, garbled + 1, whole) : Bytes{};

  const TemporaryFolder folder;
  const std::string file = folder.Write("damaged.bsf", input);
  for (const bool fromFile : {true, false}) {
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(fromFile ? "from a file" : "through a pipe") + ", " + threads +
                   " threads");
      const Descriptor stored(::open(file.c_str(), O_RDONLY | PrivateFlags));
      ChildOptions options;
      options.Arguments = {"/k" + std::to_string(Key), "/d"};
      options.UnsetEnvironment = {"BITSHUF_KEY"};
      options.SetEnvironment = {{"BITSHUF_THREADS", threads}};
      if (fromFile) {
        options.StdinFd = stored.Fd;
      } else {
        options.Input = input;
      }
      const ChildResult result = testing_support::RunChild(testing_support::BitshufPath(), options);
      EXPECT_EQ(result.ExitStatus, 1);
      EXPECT_EQ(result.Err, test.Err);
      if (garbled == 0) {
        EXPECT_TRUE(result.Out == before)
            << result.Out.size() << " bytes out, " << before.size() << " due";
      } else {
        ASSERT_GE(result.Out.size(), before.size() + after.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), result.Out.begin()));
        EXPECT_TRUE(std::equal(after.rbegin(), after.rend(), result.Out.rbegin()));
      }
    }
  }
}

std::vector<Overwrite> EveryOtherSector(std::size_t first, std::size_t last) {
  std::vector<Overwrite> writes;
  for (std::size_t k = first; k <= last; k += 2) {
    writes.push_back(Sector(k));
  }
  return writes;
}

std::vector<std::size_t> EveryOther(std::size_t first, std::size_t last) {
  std::vector<std::size_t> blocks;
  for (std::size_t k = first; k <= last; k += 2) {
    blocks.push_back(k);
  }
  return blocks;
}

const std::string Lost = "bitshuf: block ";
const std::string NoBalance = " holds no balance byte: its data is lost\n";
const std::string NoBalanceAll = " hold no balance byte: their data is lost\n";

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedInput,
    ::testing::Values(
        DamageCase{"ZeroSectorInTheMiddle", {Sector(60)}, 0, {60}, 0, Lost + "60" + NoBalance},
        DamageCase{"ZeroSectorFirst", {Sector(1)}, 0, {1}, 0, Lost + "1" + NoBalance},
        DamageCase{"FFSectorLast", {Sector(271, 0xFF)}, 0, {271}, 0, Lost + "271" + NoBalance},
        // Bits of a "Z" sector move under the permutation: other bytes
        // come out, not none.
        DamageCase{"ZSector",
                   {Sector(33, 'Z')},
                   0,
                   {},
                   33,
                   "bitshuf: warning: block 33 is not one that bitshuf writes: the key is "
                   "probably wrong, or the data damaged\n"},
        DamageCase{"FiveSectorsInARow",
                   {Sector(5), Sector(6), Sector(7), Sector(8), Sector(9)},
                   0,
                   {5, 6, 7, 8, 9},
                   0,
                   "bitshuf: blocks 5 to 9" + NoBalanceAll},
        DamageCase{"TwoSectorsApart",
                   {Sector(87), Sector(173, 0xFF)},
                   0,
                   {87, 173},
                   0,
                   "bitshuf: blocks 87 and 173" + NoBalanceAll},
        DamageCase{"RunsAndSingleSectors",
                   {Sector(2), Sector(10), Sector(11), Sector(12), Sector(40)},
                   0,
                   {2, 10, 11, 12, 40},
                   0,
                   "bitshuf: blocks 2, 10 to 12 and 40" + NoBalanceAll},
        DamageCase{"FifteenSectorsApart", EveryOtherSector(1, 29), 0, EveryOther(1, 29), 0,
                   "bitshuf: blocks 1, 3, 5, 7, 9, 11, 13, 15, 17, 19 and 5 more blocks" +
                       NoBalanceAll},
        DamageCase{"ZeroSectorAndACutEnd",
                   {Sector(2)},
                   100,
                   {2},
                   0,
                   Lost + "2" + NoBalance + "bitshuf: input ends inside a 512-byte block\n"},
        DamageCase{"PartOfASector",
                   {{2 * BlockSize + 100, 100, 0x00}},
                   0,
                   {},
                   3,
                   "bitshuf: warning: block 3 is not one that bitshuf writes: the key is "
                   "probably wrong, or the data damaged\n"}),
    [](const ::testing::TestParamInfo<DamageCase>& test) { return std::string(test.param.Name); });

} // namespace
