// The key variables BITSHUF_KEY and BYTESUB_KEY, through the built programs:
// which key wins, which values are taken, and that a refused value is never
// echoed and stops the run before anything is read or written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "frame/platform.h"
#include "lib/keys/build_settings.h"
#include "test_files.h"

namespace {

using testing_support::Bytes;
using testing_support::ChildOptions;
using testing_support::ChildResult;
using testing_support::Descriptor;
using testing_support::PrivateFlags;
using testing_support::TemporaryFolder;

struct ProgramCase {
  std::string Program;
  std::string Variable;
};

void PrintTo(const ProgramCase& each, std::ostream* out) { *out << each.Program; }

const ProgramCase Programs[] = {{"bitshuf", "BITSHUF_KEY"}, {"bytesub", "BYTESUB_KEY"}};

// Long enough for two bitshuf blocks, with bytes of every weight.
Bytes SamplePlain() {
  Bytes plain;
  const std::string text = "A key in the environment stays out of the process list. ";
  while (plain.size() < 600) {
    plain.insert(plain.end(), text.begin(), text.end());
  }
  for (int i = 0; i < 256; ++i) {
    plain.push_back(static_cast<std::uint8_t>(i));
  }
  return plain;
}

// Runs `program` on `input` with the given tail; the key variable is set to
// `value`, or removed from the environment when there is none.
ChildResult RunWithKey(const ProgramCase& program, const std::string& tail,
                       const std::optional<std::string>& value, const Bytes& input) {
  ChildOptions options;
  options.Arguments = testing_support::SplitTail(tail);
  options.Input = input;
  if (value) {
    options.SetEnvironment.emplace_back(program.Variable, *value);
  } else {
    options.UnsetEnvironment.push_back(program.Variable);
  }
  return testing_support::RunChild(testing_support::ProgramPath(program.Program), options);
}

// The output under an explicit tail with no variable: the reference that a
// key from the variable must reproduce.
Bytes OutputUnder(const ProgramCase& program, const std::string& tail) {
  const ChildResult result = RunWithKey(program, tail, std::nullopt, SamplePlain());
  EXPECT_EQ(result.ExitStatus, 0) << result.Err;
  return result.Out;
}

class KeyPrecedence : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(KeyPrecedence, VariableGivesTheKeyWhenTailHasNoSwitch) {
  const ProgramCase& program = GetParam();
  const ChildResult result = RunWithKey(program, " /x 99", "42", SamplePlain());
  EXPECT_EQ(result.ExitStatus, 0) << result.Err;
  EXPECT_EQ(result.Err, "");
  EXPECT_EQ(result.Out, OutputUnder(program, " /k42"));
  EXPECT_NE(result.Out, OutputUnder(program, "")); // the key really changed
}

TEST_P(KeyPrecedence, VariableDeciphersWithSlashD) {
  const ProgramCase& program = GetParam();
  const ChildResult result = RunWithKey(program, " /d", "42", OutputUnder(program, " /k42"));
  EXPECT_EQ(result.ExitStatus, 0) << result.Err;
  EXPECT_EQ(result.Out, SamplePlain());
}

TEST_P(KeyPrecedence, SwitchWinsOverVariable) {
  const ProgramCase& program = GetParam();
  const std::string fallback = " /k" + std::to_string(keys::FallbackKey);
  struct Row {
    std::string Tail;
    std::string Value;
    std::string SameAs; // the tail that gives the same output without a variable
  };
  const Row rows[] = {
      {" /k42", "7", " /k42"},
      {" /K42", "7", " /k42"},
      {" a/kb42", "7", " /k42"},
      // With "/k" the variable is not looked at, so a malformed one is no fault.
      {" /k42", "4x17", " /k42"},
      // A "/k" with no number behind it still counts as given: FallbackKey.
      {" /k", "7", fallback},
      {" /kx", "7", fallback},
  };
  for (const Row& row : rows) {
    const ChildResult result = RunWithKey(program, row.Tail, row.Value, SamplePlain());
    EXPECT_EQ(result.ExitStatus, 0) << row.Tail << ": " << result.Err;
    EXPECT_EQ(result.Err, "") << row.Tail;
    EXPECT_EQ(result.Out, OutputUnder(program, row.SameAs)) << row.Tail << " " << row.Value;
  }
  EXPECT_NE(OutputUnder(program, " /k42"), OutputUnder(program, " /k7"));
}

TEST_P(KeyPrecedence, NeitherSwitchNorVariableGivesDefaultKey) {
  const ProgramCase& program = GetParam();
  const ChildResult result = RunWithKey(program, "", std::nullopt, SamplePlain());
  EXPECT_EQ(result.ExitStatus, 0) << result.Err;
  EXPECT_EQ(result.Out, OutputUnder(program, " /k" + std::to_string(keys::DefaultKey)));
}

INSTANTIATE_TEST_SUITE_P(Programs, KeyPrecedence, ::testing::ValuesIn(Programs),
                         [](const ::testing::TestParamInfo<ProgramCase>& program) {
                           return program.param.Program;
                         });

struct ValueCase {
  std::string Value;
  std::string SameAs; // the "/k" tail with the same key, or empty: refused
  // Refused for a blank at its start ("starts") or end ("ends") alone.
  std::string Blank = {};
};

void PrintTo(const ValueCase& each, std::ostream* out) {
  *out << '"' << each.Value << '"' << (each.SameAs.empty() ? " refused" : " accepted");
}

const ValueCase Values[] = {
    {"42", " /k42"},
    {"-42", " /k-42"},
    {"007", " /k7"},
    {"-0", " /k0"},
    {"-0000", " /k0"},
    {"2147483647", " /k2147483647"},
    {"-2147483647", " /k-2147483647"},
    {"0000000000002147483647", " /k2147483647"},
    // Refused. The message holds no digit, so each value with a digit shows
    // whether it was echoed.
    {"", ""},
    {"-", ""},
    {"+5309", ""},
    {" 4217", "", "starts"},
    {"4217 ", "", "ends"},
    {"\t-4217\t", "", "starts and ends"},
    {" 42x17 ", ""},
    {"4217\n", ""},
    {"42x17", ""},
    {"4217/d", ""},
    {"0x1F93", ""},
    {"2147483648", ""},
    {"-2147483648", ""},
    {"4294967295", ""},
    {"99999999999999999999999", ""},
    {"--1907", ""},
    {"13-27", ""},
    {"1327-", ""},
};

class KeyValue : public ::testing::TestWithParam<std::tuple<ProgramCase, ValueCase>> {};

TEST_P(KeyValue, IsTakenLikeTheSwitchOrRefusedUnechoed) {
  const auto& [program, row] = GetParam();
  if (!row.SameAs.empty()) {
    const ChildResult result = RunWithKey(program, "", row.Value, SamplePlain());
    EXPECT_EQ(result.ExitStatus, 0) << result.Err;
    EXPECT_EQ(result.Err, "");
    EXPECT_EQ(result.Out, OutputUnder(program, row.SameAs));
    return;
  }
  // A regular file as standard input: its offset, shared with the child,
  // shows whether anything was read.
  const TemporaryFolder folder;
  const std::string file = folder.Write("input", SamplePlain());
  for (const std::string tail : {"", " /d"}) {
    const Descriptor input(::open(file.c_str(), O_RDONLY | PrivateFlags));
    ChildOptions options;
    options.Arguments = testing_support::SplitTail(tail);
    options.SetEnvironment.emplace_back(program.Variable, row.Value);
    options.StdinFd = input.Fd;
    const ChildResult result =
        testing_support::RunChild(testing_support::ProgramPath(program.Program), options);
    EXPECT_EQ(result.ExitStatus, 2) << tail;
    EXPECT_TRUE(result.Out.empty()) << tail;
    EXPECT_EQ(::lseek(input.Fd, 0, SEEK_CUR), 0) << tail << ": standard input was read";
    const std::string blank =
        row.Blank.empty()
            ? ""
            : ": it " + row.Blank + " with a blank" +
                  frame::platform::AdviseOnBlank(program.Variable, row.Blank == "starts");
    EXPECT_EQ(result.Err,
              program.Program + ": " + program.Variable + ": not a well-formed key" + blank + "\n");
    if (row.Value.find_first_of("0123456789") != std::string::npos) {
      EXPECT_EQ(result.Err.find(row.Value), std::string::npos) << "value echoed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, KeyValue,
    ::testing::Combine(::testing::ValuesIn(Programs), ::testing::ValuesIn(Values)),
    [](const ::testing::TestParamInfo<std::tuple<ProgramCase, ValueCase>>& row) {
      return std::get<0>(row.param).Program + "_" +
             (std::get<1>(row.param).SameAs.empty() ? "refused_" : "accepted_") +
             std::to_string(row.index);
    });

} // namespace
