// The command tail: which key and which direction each tail gives, and the
// refusal of a tail longer than a command line can hold.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "lib/keys/build_settings.h"
#include "lib/keys/command_tail.h"
#include "lib/keys/key_stream.h"
#include "test_files.h"

namespace {

using keys::Direction;

enum class KeyKind { Value, Default, Fallback };

struct ExpectedKey {
  KeyKind Kind = KeyKind::Value;
  std::uint32_t Value = 0;

  std::uint32_t Resolve() const {
    switch (Kind) {
    case KeyKind::Default:
      return keys::DefaultKey;
    case KeyKind::Fallback:
      return keys::FallbackKey;
    case KeyKind::Value:
      break;
    }
    return Value;
  }
};

constexpr ExpectedKey Key(std::uint32_t value) { return {KeyKind::Value, value}; }
constexpr ExpectedKey Default{KeyKind::Default, 0};
constexpr ExpectedKey Fallback{KeyKind::Fallback, 0};
constexpr Direction Encode = Direction::Encode;
constexpr Direction Decode = Direction::Decode;

struct TailCase {
  std::string Tail;
  ExpectedKey Key;
  Direction Way;
};

std::ostream& operator<<(std::ostream& out, const TailCase& tailCase) {
  out << '"';
  for (const char c : tailCase.Tail) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      static const char* const Hex = "0123456789abcdef";
      out << "\\x" << Hex[byte >> 4u] << Hex[byte & 15u];
    } else {
      out << c;
    }
  }
  return out << '"';
}

const std::vector<TailCase>& TailCases() {
  static const std::vector<TailCase> cases = {
      // No "/k": the default key; "/d" in either case selects deciphering.
      {"", Default, Encode},
      {" ", Default, Encode},
      {" notes.txt -k5 k5 /x5", Default, Encode},
      {" /d", Default, Decode},
      {" /D", Default, Decode},
      {" a/db", Default, Decode},
      {" /k", Fallback, Encode},
      // A number right behind "/k", in either letter case.
      {" /k42", Key(42), Encode},
      {" /K42", Key(42), Encode},
      {" /K42 /D", Key(42), Decode},
      {" /k0", Key(0), Encode},
      {" /k-42", Key(0xFFFFFFD6u), Encode},
      {" /k-1", Key(0xFFFFFFFFu), Encode},
      // A number that ends with the tail is taken whole.
      {" /d /k987654321", Key(987654321), Decode},
      // Everything between "/k" and the first '-' or digit is skipped.
      {" /k  key=+17", Key(17), Encode},
      {" /k+5", Key(5), Encode},
      {" /k /d 5", Key(5), Decode},
      {" /k/d5", Key(5), Decode},
      {" /k /k 9", Key(9), Encode},
      {" /kx/ky 3 /k4", Key(3), Encode},
      // Only the first run counts.
      {" /k12 34", Key(12), Encode},
      {" /k12x34", Key(12), Encode},
      {" /k12 -34 /k56", Key(12), Encode},
      // "/k" counts inside a word; digits before it never count.
      {" a/kb77", Key(77), Encode},
      {" file/K5.txt", Key(5), Encode},
      {" 5 /k6", Key(6), Encode},
      {" 123 /k", Fallback, Encode},
      {" 99 /kx", Fallback, Encode},
      {" -7/k", Fallback, Encode},
      // "/d" right behind the number ends the run.
      {" /k42/d", Key(42), Decode},
      {" /k-42/D", Key(0xFFFFFFD6u), Decode},
      // Leading zeros, and a '-' before zeros only.
      {" /k000000000000000000000000000000000000000042", Key(42), Encode},
      {" /k-0007", Key(0xFFFFFFF9u), Encode},
      {" /k000", Key(0), Encode},
      {" /k-000", Key(0), Encode},
      {" /k-0", Key(0), Encode},
      // The magnitude is at most 2^31 - 1, with or without the '-'.
      {" /k2147483647", Key(2147483647u), Encode},
      {" /k-2147483647", Key(0x80000001u), Encode},
      {" /k0002147483647", Key(2147483647u), Encode},
      {" /k2147483648", Fallback, Encode},
      {" /k-2147483648", Fallback, Encode},
      {" /k4294967295", Fallback, Encode},
      {" /k4294967296", Fallback, Encode},
      {" /k18446744073709551617", Fallback, Encode},
      {" /k00002147483648", Fallback, Encode},
      {" /k21474836470", Fallback, Encode},
      // Runs that are not a well-formed number.
      {" /d /k", Fallback, Decode},
      {" /kabc", Fallback, Encode},
      {" /k-", Fallback, Encode},
      {" /k- 5", Fallback, Encode},
      {" /k--1", Fallback, Encode},
      {" /k1-2", Fallback, Encode},
      {" /k12-", Fallback, Encode},
      {" /k12- 3", Fallback, Encode},
      {" /k -x 5", Fallback, Encode},
      {" /k -d 5", Fallback, Encode},
      // Bytes from 0x80 up are left alone: 0xCB is not folded into 'k'.
      {" \xC9/K\xC4"
       "5",
       Key(5), Encode},
      {" /\xCB"
       "7 /\xC4",
       Default, Encode},
      {" \xFF/k\x80-3\xFE", Key(0xFFFFFFFDu), Encode},
  };
  return cases;
}

class TailTable : public testing::TestWithParam<TailCase> {};

TEST_P(TailTable, GivesKeyAndDirection) {
  const TailCase& tailCase = GetParam();
  std::optional<keys::CommandTail> tail = keys::MakeCommandTail(tailCase.Tail);
  ASSERT_TRUE(tail.has_value());
  keys::LowercaseTail(*tail);
  keys::KeyStream keyStream{0xA5A5A5A5u}; // ParseKey must always assign
  keys::ParseKey(*tail, keyStream, keys::DefaultKey, keys::FallbackKey);
  EXPECT_EQ(keyStream.KeySeed, tailCase.Key.Resolve());
  EXPECT_EQ(keys::TestDirection(*tail), tailCase.Way);
}

INSTANTIATE_TEST_SUITE_P(Cases, TailTable, testing::ValuesIn(TailCases()));

TEST(LowercaseTail, FoldsOnlyCapitalLetters) {
  for (unsigned first = 0; first < 256; first += 127) {
    std::string text;
    for (unsigned c = first; c < first + 127 && c < 256; ++c) {
      text.push_back(static_cast<char>(c));
    }
    std::optional<keys::CommandTail> tail = keys::MakeCommandTail(text);
    ASSERT_TRUE(tail.has_value());
    keys::LowercaseTail(*tail);
    ASSERT_EQ(tail->Length, text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      const auto expected = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
      EXPECT_EQ(static_cast<unsigned char>(tail->Chars[i]), expected) << "byte " << unsigned{c};
    }
  }
}

TEST(MakeCommandTail, HoldsAtMost127Characters) {
  const std::string longest = " /k123" + std::string(121, 'x');
  ASSERT_EQ(longest.size(), 127u);
  std::optional<keys::CommandTail> tail = keys::MakeCommandTail(longest);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->Length, 127u);
  EXPECT_EQ(tail->Text(), longest);
  EXPECT_FALSE(keys::MakeCommandTail(longest + "d").has_value());
  EXPECT_FALSE(keys::MakeCommandTail(std::string(300, 'x')).has_value());
  const std::optional<keys::CommandTail> empty = keys::MakeCommandTail("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Length, 0u);
}

// The tail that a Windows command line gives: the program name skipped as
// the C runtime skips it, the rest kept as it stands, and each character
// outside ASCII one stand-in that is neither digit nor letter.
struct CommandLineCase {
  const char* Name;
  std::u16string Line;
  std::string Tail;
};

void PrintTo(const CommandLineCase& each, std::ostream* out) { *out << each.Name; }

const CommandLineCase CommandLineCases[] = {
    {"PlainName", u"bitshuf /k42 /d", " /k42 /d"},
    {"NameOnly", u"bitshuf", ""},
    {"QuotedNameWithBlanks", u"\"C:\\Program Files\\filters\\bitshuf.exe\" /k42", " /k42"},
    {"QuotesInsideTheName", u"C:\\\"my filters\"\\bitshuf.exe /k1", " /k1"},
    {"BlanksAndQuotesKept", u"bitshuf   \"/k 42\"\t/d ", "   \"/k 42\"\t/d "},
    {"TabEndsTheName", u"bitshuf\t/k7", "\t/k7"},
    {"SlashDoesNotEndTheName", u"bitshuf.exe/k42 /d", " /d"},
    {"OutsideAsciiIsOneStandIn", u"bitshuf /k4\u00B22 \u00C4/\uFF24",
     " /k4\x80"
     "2 \x80/\x80"},
    {"SurrogatePairIsOneStandIn", u"bitshuf /k\U0001F6007",
     " /k\x80"
     "7"},
    {"LoneSurrogateIsOneStandIn", u"bitshuf \xD800/k5", " \x80/k5"},
};

class WindowsCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(WindowsCommandLine, GivesTheTextAfterTheProgramName) {
  EXPECT_EQ(keys::CutCommandTail(GetParam().Line), GetParam().Tail);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsCommandLine, testing::ValuesIn(CommandLineCases),
                         [](const testing::TestParamInfo<CommandLineCase>& each) {
                           return std::string(each.param.Name);
                         });

// Key and direction of a tail, after folding.
std::pair<std::uint32_t, Direction> ReadSwitches(const std::string& text) {
  std::optional<keys::CommandTail> tail = keys::MakeCommandTail(text);
  EXPECT_TRUE(tail.has_value()) << text;
  if (!tail) {
    return {0, Encode};
  }
  keys::LowercaseTail(*tail);
  keys::KeyStream keyStream;
  keys::ParseKey(*tail, keyStream, keys::DefaultKey, keys::FallbackKey);
  return {keyStream.KeySeed, keys::TestDirection(*tail)};
}

// Ordinary use, typed in cmd.exe, against the POSIX tail of the same
// arguments and the key and direction both must give.
struct OrdinaryCase {
  std::u16string Line;
  std::string PosixTail;
  std::uint32_t Key;
  Direction Way;
};

const OrdinaryCase OrdinaryUse[] = {
    {u"bitshuf /k42 /d", " /k42 /d", 42, Decode},
    {u"bitshuf \"/k 42\"", " /k 42", 42, Encode},
    {u"bitshuf /K-7", " /K-7", 0u - 7u, Encode},
    {u"bitshuf /k42/d", " /k42/d", 42, Decode},
};

TEST(WindowsCommandLine, OrdinaryUseGivesTheKeyAndDirectionOfPosix) {
  for (const OrdinaryCase& each : OrdinaryUse) {
    SCOPED_TRACE(each.PosixTail);
    const std::pair<std::uint32_t, Direction> expected{each.Key, each.Way};
    EXPECT_EQ(ReadSwitches(keys::CutCommandTail(each.Line)), expected);
    EXPECT_EQ(ReadSwitches(each.PosixTail), expected);
  }
}

// The built programs read the raw line: each ordinary one gives the output
// of the POSIX arguments.
TEST(WindowsCommandLine, ProgramsReadTheRawLine) {
#ifndef _WIN32
  GTEST_SKIP() << "a raw command line exists only on Windows";
#else
  const testing_support::Bytes plain = testing_support::RandomBytes(1500, 11);
  for (const std::string program : {"bitshuf", "bytesub"}) {
    testing_support::ChildOptions encode;
    encode.Arguments = {"/k42"};
    encode.Input = plain;
    const testing_support::Bytes cipher =
        testing_support::RunChild(testing_support::ProgramPath(program), encode).Out;
    for (const OrdinaryCase& each : OrdinaryUse) {
      SCOPED_TRACE(program + each.PosixTail);
      testing_support::ChildOptions posix;
      posix.Arguments = testing_support::SplitTail(each.PosixTail);
      posix.Input = each.Way == Decode ? cipher : plain;
      testing_support::ChildOptions raw = posix;
      raw.RawTail = std::string(each.Line.begin() + 7, each.Line.end()); // after "bitshuf"
      const auto expected = testing_support::RunChild(testing_support::ProgramPath(program), posix);
      const auto result = testing_support::RunChild(testing_support::ProgramPath(program), raw);
      EXPECT_EQ(result.ExitStatus, 0) << result.Err;
      EXPECT_EQ(result.Out, expected.Out);
      if (each.Key == 42) {
        EXPECT_EQ(result.Out, each.Way == Decode ? plain : cipher);
      }
    }
  }
#endif
}

TEST(WindowsCommandLine, CharactersOutsideAsciiCountOneEachTowardsTheLimit) {
  const std::u16string name = u"bitshuf ";
  const std::u16string filler(125, u'x');
  // The blank, 125 characters and one emoji (two UTF-16 units): 127.
  const std::string longest = keys::CutCommandTail(name + filler + u"\U0001F600");
  EXPECT_EQ(longest.size(), 127u);
  EXPECT_TRUE(keys::MakeCommandTail(longest).has_value());
  const std::string tooLong = keys::CutCommandTail(name + filler + u"\u00E9\u00E9");
  EXPECT_EQ(tooLong.size(), 128u);
  EXPECT_FALSE(keys::MakeCommandTail(tooLong).has_value());
}

// A pipe holding some bytes, as standard input of a child that must not
// read them.
struct FilledPipe {
  testing_support::Pipe Ends;

  FilledPipe() {
    EXPECT_EQ(::write(Ends.WriteEnd(), "unread", 6), 6);
    Ends.CloseWriteEnd();
  }

  // The bytes still waiting in the pipe.
  std::string Remaining() const {
    char buffer[16] = {};
    const ssize_t got = ::read(Ends.ReadEnd(), buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }
};

class LongCommandLine : public testing::TestWithParam<std::string> {};

TEST_P(LongCommandLine, IsRefusedBeforeAnythingIsReadOrWritten) {
  const std::string& program = GetParam();
  // Each argument is preceded by one blank, so these make 128 and more.
  const std::vector<std::vector<std::string>> tooLong = {
      {std::string(127, 'x')},
      {"/k42", std::string(122, 'x'), "/d"},
      {std::string(500, 'y')},
  };
  for (const auto& arguments : tooLong) {
    FilledPipe input;
    testing_support::ChildOptions options;
    options.Arguments = arguments;
    options.StdinFd = input.Ends.ReadEnd();
    const auto result = testing_support::RunChild(testing_support::ProgramPath(program), options);
    EXPECT_EQ(result.ExitStatus, 2);
    EXPECT_TRUE(result.Out.empty());
    EXPECT_EQ(result.Err.rfind(program + ": ", 0), 0u) << result.Err;
    EXPECT_EQ(result.Err.find('\n'), result.Err.size() - 1) << result.Err;
    EXPECT_EQ(input.Remaining(), "unread");
  }
  // 127 characters are a command line the programs take.
  testing_support::ChildOptions longest;
  longest.Arguments = {std::string(126, 'x')};
  longest.Input = {1, 2, 3};
  const auto result = testing_support::RunChild(testing_support::ProgramPath(program), longest);
  EXPECT_EQ(result.ExitStatus, 0) << result.Err;
  EXPECT_EQ(result.Err, "");
  EXPECT_FALSE(result.Out.empty());
}

INSTANTIATE_TEST_SUITE_P(Programs, LongCommandLine, testing::Values("bitshuf", "bytesub"));

} // namespace
