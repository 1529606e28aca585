// The usage and the version that both programs print for a person who asks
// at a terminal, the console check that tells a person from a redirection,
// what a terminal on either side changes, and the switches of other tools,
// which are refused.
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "frame/platform.h"
#include "frame/program_driver.h"
#include "programs/bitshuf/bitshuf_streams.h"
#include "programs/bytesub/bytesub_streams.h"
#include "test_files.h"

namespace {

namespace platform = frame::platform;

using testing_support::Bytes;
using testing_support::ChildOptions;
using testing_support::ChildResult;

std::string TextOf(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The tail and argument vector that the arguments make on POSIX.
bool Asks(const std::vector<std::string>& arguments) {
  std::string tail;
  std::vector<const char*> argv = {"prog"};
  for (const std::string& argument : arguments) {
    tail += " " + argument;
    argv.push_back(argument.c_str());
  }
  return frame::AsksForUsage(tail, static_cast<int>(argv.size()), argv.data());
}

TEST(Usage, IsAskedForBySlashQuestionAnywhereOrAHelpArgument) {
  struct Case {
    std::vector<std::string> Arguments;
    bool Asks;
  };
  const std::vector<Case> cases = {
      {{"/?"}, true},      {{"/k42", "/?"}, true},       {{"x/?y"}, true}, {{"--help"}, true},
      {{"-h"}, true},      {{"/k42", "-h", "/d"}, true}, {{}, false},      {{"/k42", "/d"}, false},
      {{"/", "?"}, false}, {{"--helpme"}, false},        {{"-H"}, false},  {{"?"}, false},
  };
  for (const Case& test : cases) {
    std::string shown;
    for (const std::string& argument : test.Arguments) {
      shown += " " + argument;
    }
    EXPECT_EQ(Asks(test.Arguments), test.Asks) << shown;
  }
  // Only a person at the terminal is answered.
  EXPECT_TRUE(frame::ShowsUsage(true, true));
  EXPECT_FALSE(frame::ShowsUsage(true, false));
  EXPECT_FALSE(frame::ShowsUsage(false, true));
}

TEST(Usage, NamesTheSwitchesTheVariablesAnExampleAndTheManual) {
  const std::string bitshuf = frame::DescribeUsage(bitshuf::MakeBitshufProgram());
  const std::string bytesub = frame::DescribeUsage(bytesub::MakeBytesubProgram());
  EXPECT_TRUE(bitshuf.starts_with("Usage: bitshuf [/k<number>] [/d] < input > output\n"));
  for (const std::string part : {"/k<number>", "/d ", "BITSHUF_KEY", "BITSHUF_THREADS",
                                 "512-byte blocks", "  bitshuf /k1234 < letter.txt > letter.bsf\n",
                                 "  bitshuf /k1234 /d < letter.bsf > letter.txt\n"}) {
    EXPECT_NE(bitshuf.find(part), std::string::npos) << part;
  }
  EXPECT_NE(bytesub.find("BYTESUB_KEY"), std::string::npos);
  EXPECT_NE(bytesub.find("exactly as long as the input"), std::string::npos);
  EXPECT_NE(bytesub.find("  bytesub /k1234 < letter.txt > letter.bsb\n"), std::string::npos);
#ifdef _WIN32
  EXPECT_TRUE(bitshuf.ends_with("\nThe manual: doc\\bitshuf.html\n")) << bitshuf;
#else
  EXPECT_TRUE(bitshuf.ends_with("\nThe manual: man bitshuf\n")) << bitshuf;
#endif
  for (const std::string& text : {bitshuf, bytesub}) {
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
      EXPECT_LE(end - start, 79u) << text.substr(start, end - start);
    }
  }
}

TEST(Usage, RedirectedInputIsNoTerminal) {
  const testing_support::Pipe pipe;
  EXPECT_FALSE(platform::IsTerminal(pipe.ReadEnd()));
  const testing_support::TemporaryFolder folder;
  const std::string file = folder.Write("file", Bytes(3, 'x'));
  const int fd = ::open(file.c_str(), O_RDONLY | testing_support::PrivateFlags);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(platform::IsTerminal(fd));
  ::close(fd);
#ifdef _WIN32
  // The runtime's isatty counts the NUL device, which "< nul" gives.
  const int nul = ::_open("NUL", _O_RDONLY | _O_BINARY);
  ASSERT_GE(nul, 0);
  EXPECT_NE(::_isatty(nul), 0);
  EXPECT_FALSE(platform::IsTerminal(nul));
  ::_close(nul);
#else
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(platform::IsTerminal(null));
  ::close(null);
#endif
}

TEST(Usage, ARedirectionAskingForItReadsTheInputAsAlways) {
  // "/?" and "-h" are no switches: the run is the one without them (with
  // the warning for the dash switch).
  for (const std::string program : {"bitshuf", "bytesub"}) {
    ChildOptions plainRun;
    plainRun.Arguments = {"/k42"};
    plainRun.Input = Bytes(700, 'p');
    const ChildResult expected =
        testing_support::RunChild(testing_support::ProgramPath(program), plainRun);
    for (const std::string ask : {"/?", "-h"}) {
      ChildOptions options = plainRun;
      options.Arguments.push_back(ask);
      const ChildResult result =
          testing_support::RunChild(testing_support::ProgramPath(program), options);
      EXPECT_EQ(result.ExitStatus, 0) << program << " " << ask;
      EXPECT_EQ(result.Out, expected.Out) << program << " " << ask;
      EXPECT_EQ(result.Err.empty(), ask == "/?") << result.Err;
    }
  }
#ifdef _WIN32
  // NUL as the input is no terminal either: it is read, empty.
  const int nul = ::_open("NUL", _O_RDONLY | _O_BINARY);
  ASSERT_GE(nul, 0);
  ChildOptions options;
  options.Arguments = {"/?"};
  options.StdinFd = nul;
  const ChildResult result = testing_support::RunChild(testing_support::BytesubPath(), options);
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_TRUE(result.Out.empty()) << TextOf(result.Out);
  ::_close(nul);
#endif
}

TEST(ForeignSwitches, AreRefusedBeforeAnythingIsReadNamingTheSwitchToUse) {
  const std::string decipher = "to decipher, use /d";
  const std::string key = "to set the key, use /k and the key (/k<number>)";
  struct Case {
    std::vector<std::string> Arguments;
    int Position; // 0: not refused
    std::string Advice;
  };
  const std::vector<Case> cases = {
      {{"-d"}, 1, decipher},       {{"/k42", "--decipher"}, 2, decipher},
      {{"-D"}, 1, decipher},       {{"-Decipher"}, 1, decipher},
      {{"-k1234"}, 1, key},        {{"-k", "1234"}, 1, key},
      {{"-K-1234", "/d"}, 1, key}, {{"-k=1234"}, 1, key},
      {{"--key=1234"}, 1, key},    {{"--key", "1234"}, 1, key},
      {{"-Key", "1234"}, 1, key},  {{"/d", "-d", "-k1234"}, 2, decipher},
      {{"-dk1234"}, 0, ""},        {{"-kx"}, 0, ""},
      {{"--debug"}, 0, ""},        {{"-"}, 0, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Arguments.front());
    std::optional<std::string> refusal;
    for (std::size_t at = 0; at < test.Arguments.size() && !refusal; ++at) {
      refusal = frame::DescribeForeignSwitch(test.Arguments[at], static_cast<int>(at + 1));
    }
    if (test.Position == 0) {
      EXPECT_FALSE(refusal) << *refusal;
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "argument " + std::to_string(test.Position) +
                            " is a switch of other tools: " + test.Advice);
  }
  // The programs stop before the key variable, the input or the output.
  for (const std::string program : {"bitshuf", "bytesub"}) {
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"-d", "/k1234"}, {"-k1234"}, {"--key=1234"}}) {
      ChildOptions options;
      options.Arguments = arguments;
      options.Input = Bytes(1000, 'p');
      options.SetEnvironment = {{"BITSHUF_KEY", "x"}, {"BYTESUB_KEY", "x"}};
      const ChildResult result =
          testing_support::RunChild(testing_support::ProgramPath(program), options);
      EXPECT_EQ(result.ExitStatus, 2) << program << " " << arguments.front();
      EXPECT_TRUE(result.Out.empty());
      EXPECT_EQ(result.Err.rfind(program + ": command line refused: argument 1 is a switch of "
                                           "other tools: ",
                                 0),
                0u)
          << result.Err;
      EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), 1) << result.Err;
      EXPECT_EQ(result.Err.find("1234"), std::string::npos) << result.Err;
    }
  }
}

#ifndef _WIN32
// The terminal end of a new pseudo-terminal, or -1.
int OpenTerminal(int& controller) {
  controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) {
    return -1;
  }
  const char* name = ::ptsname(controller);
  return name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

TEST(Usage, IsPrintedAtATerminalBeforeAnythingIsRead) {
  int controller = -1;
  const int terminal = OpenTerminal(controller);
  if (terminal < 0) {
    if (controller >= 0) {
      ::close(controller);
    }
    GTEST_SKIP() << "no pseudo-terminal can be opened here";
  }
  EXPECT_TRUE(platform::IsTerminal(terminal));
  const struct {
    const char* Program;
    frame::FilterProgram (*Make)();
  } programs[] = {{"bitshuf", bitshuf::MakeBitshufProgram},
                  {"bytesub", bytesub::MakeBytesubProgram}};
  for (const auto& program : programs) {
    const std::string usage = frame::DescribeUsage(program.Make());
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"/?"}, {"--help"}, {"-h"}, {"/k42", "/d", "/?"}}) {
      ChildOptions options;
      options.Arguments = arguments;
      options.StdinFd = terminal;
      // A malformed key variable is not looked at: nothing is to be read.
      options.SetEnvironment = {{"BITSHUF_KEY", "x"}, {"BYTESUB_KEY", "x"}};
      const ChildResult result =
          testing_support::RunChild(testing_support::ProgramPath(program.Program), options);
      EXPECT_EQ(result.ExitStatus, 0) << program.Program << " " << arguments.back();
      EXPECT_EQ(TextOf(result.Out), usage) << program.Program << " " << arguments.back();
      EXPECT_EQ(result.Err, "") << program.Program << " " << arguments.back();
    }
  }
  ::close(terminal);
  ::close(controller);
}

// A pseudo-terminal for one test, or a skip where none can be had.
struct Terminal {
  int Controller = -1;
  int End = -1; // the terminal end, the child's

  Terminal() { End = OpenTerminal(Controller); }
  ~Terminal() {
    for (const int fd : {End, Controller}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // What the child wrote to the terminal, as far as it is there to read.
  std::string ReadShown() const {
    ::fcntl(Controller, F_SETFL, ::fcntl(Controller, F_GETFL) | O_NONBLOCK);
    std::string shown;
    char buffer[4096];
    for (ssize_t got; (got = ::read(Controller, buffer, sizeof buffer)) > 0;) {
      shown.append(buffer, static_cast<std::size_t>(got));
    }
    return shown;
  }
};

#define REQUIRE_TERMINAL(terminal)                                                                 \
  if ((terminal).End < 0) {                                                                        \
    GTEST_SKIP() << "no pseudo-terminal can be opened here";                                       \
  }

TEST(Version, IsPrintedAtATerminalAndIsAWarnedWordOtherwise) {
  const Terminal terminal;
  REQUIRE_TERMINAL(terminal);
  for (const std::string program : {"bitshuf", "bytesub"}) {
    for (const std::string ask : {"--version", "-V"}) {
      ChildOptions options;
      options.Arguments = {ask};
      options.StdinFd = terminal.End;
      const ChildResult result =
          testing_support::RunChild(testing_support::ProgramPath(program), options);
      EXPECT_EQ(result.ExitStatus, 0) << program << " " << ask;
      const frame::FilterProgram made =
          program == "bitshuf" ? bitshuf::MakeBitshufProgram() : bytesub::MakeBytesubProgram();
      EXPECT_EQ(TextOf(result.Out), frame::DescribeVersion(made)) << program << " " << ask;
      EXPECT_TRUE(TextOf(result.Out).starts_with(program + " 1.")) << TextOf(result.Out);
      EXPECT_EQ(result.Err, "");
    }
  }
  // Redirected, "--version" is a word the switches ignore, with a warning.
  ChildOptions options;
  options.Arguments = {"/k42", "--version"};
  options.Input = Bytes(10, 'p');
  const ChildResult result = testing_support::RunChild(testing_support::BitshufPath(), options);
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Out.size(), 512u);
  EXPECT_NE(result.Err.find("argument 2 is not a switch"), std::string::npos) << result.Err;
}

TEST(TerminalOutput, TakesNoEncipheredBytesButDecipheredOnes) {
  const Terminal terminal;
  REQUIRE_TERMINAL(terminal);
  for (const std::string program : {"bitshuf", "bytesub"}) {
    ChildOptions options;
    options.Arguments = {"/k42"};
    options.Input = Bytes(700, 'p');
    options.StdoutFd = terminal.End;
    const ChildResult refused =
        testing_support::RunChild(testing_support::ProgramPath(program), options);
    EXPECT_EQ(refused.ExitStatus, 2) << program;
    const std::string suffix = program == "bitshuf" ? ".bsf" : ".bsb";
    EXPECT_EQ(refused.Err, program +
                               ": enciphered bytes are not written to a terminal: redirect the "
                               "output to a file or a pipe (" +
                               program + " < letter.txt > letter" + suffix + ")\n");
    EXPECT_EQ(terminal.ReadShown(), "") << program;

    options.StdoutFd = -1;
    const Bytes cipher =
        testing_support::RunChild(testing_support::ProgramPath(program), options).Out;
    options.Arguments = {"/k42", "/d"};
    options.Input = cipher;
    options.StdoutFd = terminal.End;
    const ChildResult shown =
        testing_support::RunChild(testing_support::ProgramPath(program), options);
    EXPECT_EQ(shown.ExitStatus, 0) << program << shown.Err;
    EXPECT_EQ(shown.Err, "");
    const std::string plain = terminal.ReadShown();
    EXPECT_EQ(std::count(plain.begin(), plain.end(), 'p'), 700) << program;
  }
}

TEST(TypedInput, IsAnnouncedWithHowToEndIt) {
  const Terminal terminal;
  REQUIRE_TERMINAL(terminal);
  EXPECT_EQ(frame::DescribeTypedInput(),
            "reading standard input from the terminal: end it with Ctrl-D at the start of a line");
  // Deciphering typed input, the end typed at once: the line comes first.
  ChildOptions options;
  options.Arguments = {"/k42", "/d"};
  options.StdinFd = terminal.End;
  options.StderrFd = terminal.End;
  const char end = 4; // Ctrl-D at the start of a line
  ASSERT_EQ(::write(terminal.Controller, &end, 1), 1);
  const ChildResult result = testing_support::RunChild(testing_support::BytesubPath(), options);
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_TRUE(result.Out.empty());
  EXPECT_NE(terminal.ReadShown().find("bytesub: " + frame::DescribeTypedInput()),
            std::string::npos);
  // Standard error redirected: nobody would read the line.
  options.StderrFd = -1;
  ASSERT_EQ(::write(terminal.Controller, &end, 1), 1);
  const ChildResult quiet = testing_support::RunChild(testing_support::BytesubPath(), options);
  EXPECT_EQ(quiet.ExitStatus, 0);
  EXPECT_EQ(quiet.Err, "");
}
#endif

} // namespace
