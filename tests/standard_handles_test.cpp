// Every program started with a standard stream closed, on one thread and on
// several: a closed input fails the first read and a closed output the
// first write, with a message and status 1; nothing of the program's own
// takes the closed one's place. A closed standard error changes nothing
// else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "known_answers.h"
#include "stream_reference.h"
#include "test_files.h"

namespace {

using testing_support::Bytes;
using testing_support::ChildOptions;
using testing_support::ChildResult;
using testing_support::RunChild;

constexpr std::uint32_t Key = 4711;

struct Program {
  std::string Name;
  std::string Path;
  // The arguments for `threads` threads that read `file` ("-": the input).
  std::vector<std::string> (*Arguments)(const std::string& threads, const std::string& file);
  bool IsFilter;           // reads the standard input, its variable sets the threads
  std::string ReadFailure; // what a read of the closed input reports
};

std::vector<std::string> FilterArguments(const std::string&, const std::string&) {
  return {"/k" + std::to_string(Key)};
}

std::vector<std::string> FindkeyArguments(const std::string& threads, const std::string& file) {
  return {"--identify", "-j", threads, file};
}

std::vector<std::string> RescueArguments(const std::string& threads, const std::string& file) {
  return {"--key", std::to_string(Key), "-j", threads, file};
}

const std::vector<Program>& AllPrograms() {
  static const std::vector<Program> programs = {
      {"bitshuf", testing_support::BitshufPath(), FilterArguments, true, "read error"},
      {"bytesub", testing_support::BytesubPath(), FilterArguments, true, "read error"},
      {"findkey", FINDKEY_PATH, FindkeyArguments, false, "cannot read: standard input"},
      {"rescue", RESCUE_PATH, RescueArguments, false, "cannot read: standard input"},
  };
  return programs;
}

enum class Closed { Input, Output, Error };

ChildResult RunWithClosed(const Program& program, const std::string& threads, Closed closed,
                          const std::string& file, const Bytes& input) {
  ChildOptions options;
  // The filters read the standard input; findkey and rescue the file, but
  // the standard input when that is closed.
  const bool readsInput = program.IsFilter || closed == Closed::Input;
  options.Arguments = program.Arguments(threads, readsInput ? "-" : file);
  options.Input = readsInput && closed != Closed::Input ? input : Bytes{};
  options.CloseStdin = closed == Closed::Input;
  options.CloseStdout = closed == Closed::Output;
  options.CloseStderr = closed == Closed::Error;
  options.UnsetEnvironment = {"BITSHUF_KEY", "BYTESUB_KEY"};
  if (program.IsFilter) {
    options.SetEnvironment = {{"BITSHUF_THREADS", threads}, {"BYTESUB_THREADS", threads}};
  }
  return RunChild(program.Path, options);
}

TEST(ClosedStandardStreams, FailTheirFirstRequestOrChangeNothing) {
  const Bytes plain = testing_support::RandomBytes(20000, 11);
  const Bytes cipher = testing_support::EncipherBitshuf(plain, Key);
  const testing_support::TemporaryFolder folder;
  const std::string file = folder.Write("letter.bsf", cipher);
  for (const Program& program : AllPrograms()) {
    for (const std::string threads : {"1", "4"}) {
      SCOPED_TRACE(program.Name + " on " + threads + " threads");
      const Bytes& input = program.Name == "bytesub" ? plain : cipher;
      const ChildResult expected = RunWithClosed(program, threads, Closed::Error, file, input);

      const ChildResult noInput = RunWithClosed(program, threads, Closed::Input, file, input);
      EXPECT_EQ(noInput.ExitStatus, 1) << noInput.Err;
      EXPECT_TRUE(noInput.Out.empty());
      EXPECT_EQ(noInput.Err, program.Name + ": " + program.ReadFailure + ": Bad file descriptor\n");

      const ChildResult noOutput = RunWithClosed(program, threads, Closed::Output, file, input);
      EXPECT_EQ(noOutput.ExitStatus, 1) << noOutput.Err;
      EXPECT_NE(noOutput.Err.find(program.Name + ": write error: Bad file descriptor\n"),
                std::string::npos)
          << noOutput.Err;

      // Without its standard error, each runs as it does with it.
      EXPECT_EQ(expected.ExitStatus, 0);
      EXPECT_EQ(expected.Signal, 0);
      if (program.Name == "rescue") {
        EXPECT_EQ(expected.Out, plain);
      } else if (program.Name != "findkey") {
        EXPECT_EQ(
            expected.Out,
            testing_support::ExpectStream(program.Name == "bytesub", false, input, Key).Output);
      } else {
        EXPECT_EQ(std::string(expected.Out.begin(), expected.Out.end()),
                  "bitshuf: 40 blocks, every one with 2048 one bits\n");
      }
    }
  }
}

} // namespace
