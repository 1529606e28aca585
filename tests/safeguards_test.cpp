// What protects a user from common mistakes and from the key's traces:
// warnings for arguments that look like a mistake, for a stream cut at a
// block boundary and for a wrong key; the same-file refusal; no closing
// block after a failed read; the key variable wiped; small stacks; and
// threads that cannot be created.
#ifdef _WIN32
#include <gtest/gtest.h>

// These stand on POSIX: fork, /proc, prctl, ulimit in a shell, setpriv.
TEST(Safeguards, SkippedOnWindows) {
  GTEST_SKIP() << "needs fork, /proc, prctl and POSIX resource limits";
}
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "format_reference.h"
#include "frame/platform.h"
#include "frame/program_driver.h"
#include "frame/standard_streams.h"
#include "frame/worker_pool.h"
#include "known_answers.h"
#include "lib/bitshuf/block_encoder.h"
#include "memory_device.h"
#include "programs/bitshuf/bitshuf_streams.h"
#include "test_files.h"

namespace {

using testing_support::Bytes;
using testing_support::ChildOptions;
using testing_support::ChildResult;
using testing_support::MemoryDevice;
using testing_support::ProgramPath;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::RunChild;
using testing_support::TemporaryFolder;
using Environment = std::vector<std::pair<std::string, std::string>>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool UnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool UnderSanitizer = true;
#else
constexpr bool UnderSanitizer = false;
#endif
#else
constexpr bool UnderSanitizer = false;
#endif

ChildResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                       const Bytes& input, const Environment& environment = {}) {
  ChildOptions options;
  options.Arguments = arguments;
  options.Input = input;
  options.SetEnvironment = environment;
  options.UnsetEnvironment = {"BITSHUF_KEY", "BYTESUB_KEY", "BITSHUF_THREADS", "BYTESUB_THREADS"};
  return RunChild(ProgramPath(program), options);
}

// The program at `path` started by a shell that first runs `setup`, such as
// "ulimit -s 16"; the shell itself through `launcher` when that is given.
// The shell starts it from its own folder, by its bare name, and with only
// `environment`: a limit on the stack counts the strings that start the
// program, and these are then the same size for any clone path and any
// environment the tests run in.
ChildResult RunAfter(const std::vector<std::string>& launcher, const std::string& setup,
                     const std::string& path, const std::vector<std::string>& arguments,
                     const Bytes& input, const Environment& environment = {}) {
  std::vector<std::string> command = launcher;
  command.insert(
      command.end(),
      {"/bin/sh", "-c", "cd \"${0%/*}\" && " + setup + " && exec \"./${0##*/}\" \"$@\"", path});
  command.insert(command.end(), arguments.begin(), arguments.end());
  ChildOptions options;
  options.Arguments.assign(command.begin() + 1, command.end());
  options.Input = input;
  options.SetEnvironment = environment;
  options.InheritEnvironment = false;
  return RunChild(command.front(), options);
}

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(ArgumentWarnings, NameTheMistakeAndChangeNeitherOutputNorStatus) {
  TemporaryFolder folder;
  const std::string letter = folder.Write("letter.txt", Bytes(10, 'x'));
  const std::string underData = folder.Write("data/letter.bsf", Bytes(10, 'x'));
  const std::string underKeep = folder.Write("keep/letter.bsf", Bytes(10, 'x'));
  const Bytes plain = RandomBytes(3000, 1);
  const Bytes cipher = RunProgram("bitshuf", {"/k42"}, plain).Out;
  struct Case {
    std::vector<std::string> Arguments;
    std::vector<std::string> SameRun; // what the programs take the arguments to mean
    Bytes Input;
    std::vector<std::string> Warnings; // empty: no warning at all
  };
  const std::vector<Case> cases = {
      {{"/k42", "/d"}, {"/k42", "/d"}, cipher, {}},
      // Dash words other than the two switches' are ignored, with a warning.
      {{"-x1234", "--verbose"},
       {},
       plain,
       {"bitshuf: warning: argument 1 is not a switch: the switches are /k<number> and /d (see "
        "'man bitshuf')\n",
        "bitshuf: warning: argument 2 is not a switch"}},
      {{"--help"}, {}, plain, {"argument 1 is not a switch"}},
      // With the input redirected "/?" asks for nothing: text the switches ignore.
      {{"/?"}, {}, plain, {}},
      {{"/k42", "/?", "/d"}, {"/k42", "/d"}, cipher, {}},
      {{"/k42", letter},
       {"/k42"},
       plain,
       {"bitshuf: warning: argument 2 names a file, but file names are not read: the input is "
        "standard input\n"}},
      {{"/k42", underData},
       {"/k42", "/d"},
       cipher,
       {"argument 2 names a file", "the \"/d\" in the name selected deciphering"}},
      {{underKeep},
       {"/k"},
       plain,
       {"argument 1 names a file", "the \"/k\" in the name selected the key"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Arguments.back());
    const ChildResult result =
        RunProgram("bitshuf", test.Arguments, test.Input, {{"BITSHUF_KEY", "7"}});
    const ChildResult same =
        RunProgram("bitshuf", test.SameRun, test.Input, {{"BITSHUF_KEY", "7"}});
    EXPECT_EQ(result.ExitStatus, same.ExitStatus);
    EXPECT_EQ(result.Out, same.Out);
    if (test.Warnings.empty()) {
      EXPECT_EQ(result.Err, "");
    }
    for (const std::string& warning : test.Warnings) {
      EXPECT_NE(result.Err.find(warning), std::string::npos) << result.Err;
    }
    // A digit run of an argument may be the key: it never reaches the terminal.
    EXPECT_EQ(result.Err.find("1234"), std::string::npos) << result.Err;
    EXPECT_EQ(result.Err.find("42"), std::string::npos) << result.Err;
  }
}

TEST(ArgumentWarnings, KeyDigitsAndSwitchesAreNotLookedUpAsFiles) {
  for (const std::string argument : {"1234", "-42", "-", "-d", "--help"}) {
    EXPECT_FALSE(frame::MayNameFile(argument)) << argument;
  }
  for (const std::string argument : {"letter.bsf", "/k42", "./1234", "-"}) {
    EXPECT_EQ(frame::MayNameFile(argument), argument != "-") << argument;
  }
}

TEST(CutShortWarning, ComesForAStreamCutAtABlockBoundaryOnly) {
  const Bytes plain = RandomBytes(5000, 2);
  const Bytes cipher = RunProgram("bitshuf", {"/k9"}, plain).Out;
  const std::string warning = "bitshuf: warning: the input ends with a full block: it may have "
                              "been cut short at a 512-byte boundary";
  const ChildResult whole = RunProgram("bitshuf", {"/k9", "/d"}, cipher);
  EXPECT_EQ(whole.ExitStatus, 0);
  EXPECT_EQ(whole.Out, plain);
  EXPECT_EQ(whole.Err, "");
  for (const std::size_t blocks : {1u, 2u, 5u}) {
    const Bytes cut(cipher.begin(), cipher.begin() + static_cast<std::ptrdiff_t>(blocks * 512));
    const ChildResult result = RunProgram("bitshuf", {"/k9", "/d"}, cut);
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_TRUE(std::equal(result.Out.begin(), result.Out.end(), plain.begin()));
    EXPECT_EQ(result.Err.rfind(warning, 0), 0u) << result.Err;
    EXPECT_EQ(CountOf(result.Err, "\n"), 1u) << result.Err;
  }
}

TEST(WrongKeyWarning, NamesTheFirstBlockNoEncoderWritesOncePerRunAndFails) {
  const Bytes plain = RandomBytes(20000, 3);
  const Bytes cipher = RunProgram("bitshuf", {"/k9"}, plain).Out;
  for (const std::string threads : {"1", "4"}) {
    const ChildResult wrong =
        RunProgram("bitshuf", {"/k10", "/d"}, cipher, {{"BITSHUF_THREADS", threads}});
    EXPECT_EQ(wrong.ExitStatus, 1) << wrong.Err;
    EXPECT_EQ(wrong.Err, "bitshuf: warning: block 1 is not one that bitshuf writes, the first of " +
                             std::to_string(cipher.size() / 512) +
                             " blocks out of place: the key is probably wrong, or the data "
                             "damaged\n");
    // Damage in block 3 under the right key: a balanced block no longer.
    Bytes damaged = cipher;
    damaged[2 * 512 + 100] ^= 0x10;
    const ChildResult result =
        RunProgram("bitshuf", {"/k9", "/d"}, damaged, {{"BITSHUF_THREADS", threads}});
    EXPECT_EQ(result.ExitStatus, 1) << result.Err;
    EXPECT_EQ(result.Err, "bitshuf: warning: block 3 is not one that bitshuf writes: the key is "
                          "probably wrong, or the data damaged\n");
    EXPECT_EQ(result.Out.size(), plain.size());
  }
}

TEST(FailedRead, LeavesTheStreamWithoutItsClosingBlock) {
  const Bytes plain = RandomBytes(3000, 4);
  // What the encoder writes for these bytes before the end: count-closed
  // blocks only.
  Bytes expected;
  bitshuf::EncoderState state;
  bitshuf::ResetBlock(state);
  keys::KeyStream reference{77};
  for (const std::uint8_t byte : plain) {
    if (bitshuf::AddByteReference(state, byte, reference)) {
      expected.insert(expected.end(), state.BlockBuffer.begin(), state.BlockBuffer.end());
    }
  }
  ASSERT_GT(state.BlockPos, 0u);
  for (const unsigned threads : {0u, 4u}) {
    // Hands out its bytes, then fails the next read.
    MemoryDevice device;
    device.Input = plain;
    device.ReadFailsAt = plain.size();
    frame::StreamContext context;
    keys::KeyStream keyStream{77};
    frame::WorkerPool pool(threads);
    frame::RunFilter(*keys::MakeCommandTail(" /k77"), bitshuf::MakeBitshufProgram().Loops, context,
                     device, device, keyStream, pool);
    EXPECT_EQ(context.Failure.Kind, frame::FailureKind::Read);
    EXPECT_EQ(context.Failure.ErrorNumber, EIO);
    EXPECT_EQ(device.Output, expected) << "threads " << threads;
  }
}

TEST(SameFile, IsRefusedWhileInputRemainsToBeRead) {
  TemporaryFolder folder;
  const Bytes content = RandomBytes(1000, 5);
  const std::string file = folder.Write("f", content);
  for (const std::string program : {"bitshuf", "bytesub"}) {
    const int in = ::open(file.c_str(), O_RDONLY);
    const int out = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    ChildOptions options;
    options.Arguments = {"/k1"};
    options.StdinFd = in;
    options.StdoutFd = out;
    const ChildResult refused = RunChild(ProgramPath(program), options);
    EXPECT_EQ(refused.ExitStatus, 1);
    EXPECT_EQ(refused.Err, program + ": input file is output file\n");
    EXPECT_EQ(ReadFile(file), content);
    // Read to its end, the same file is no longer refused.
    ASSERT_EQ(::lseek(in, 0, SEEK_END), static_cast<off_t>(content.size()));
    const ChildResult atEnd = RunChild(ProgramPath(program), options);
    EXPECT_EQ(atEnd.ExitStatus, 0) << atEnd.Err;
    EXPECT_EQ(ReadFile(file), content);
    ::close(in);
    ::close(out);
  }
}

TEST(SameFile, EmptiedByTheShellIsReportedAndNothingWritten) {
  TemporaryFolder folder;
  const std::string file = folder.Write("f", RandomBytes(1000, 6));
  for (const std::string program : {"bitshuf", "bytesub"}) {
    for (const std::string direction : {"", "/d"}) {
      // What "prog < f > f" hands over: the shell opened f for writing, and
      // emptied it, before the program started.
      const int in = ::open(file.c_str(), O_RDONLY);
      const int out = ::open(file.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(in, 0);
      ASSERT_GE(out, 0);
      ChildOptions options;
      options.Arguments = {"/k5", direction};
      options.StdinFd = in;
      options.StdoutFd = out;
      const ChildResult result = RunChild(ProgramPath(program), options);
      EXPECT_EQ(result.ExitStatus, 1);
      EXPECT_EQ(result.Err, program + ": input file is output file: the shell emptied it before " +
                                program + " started\n");
      EXPECT_TRUE(ReadFile(file).empty());
      ::close(in);
      ::close(out);
      // ">>" on an empty file empties nothing: an empty run.
      const int appendIn = ::open(file.c_str(), O_RDONLY);
      const int appendOut = ::open(file.c_str(), O_WRONLY | O_APPEND);
      options.StdinFd = appendIn;
      options.StdoutFd = appendOut;
      const ChildResult appended = RunChild(ProgramPath(program), options);
      EXPECT_EQ(appended.ExitStatus, 0) << appended.Err;
      EXPECT_EQ(appended.Err, "");
      ::close(appendIn);
      ::close(appendOut);
    }
  }
}

std::string ReadProcFile(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(KeyTraces, TheKeyVariableIsWipedAndNoCoreFileIsWritten) {
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
  const std::string path = ProgramPath("bytesub");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::setenv("BYTESUB_KEY", "918273645", 1);
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // Once a byte has come back, the key has been read.
  const std::uint8_t byte = 'a';
  ASSERT_EQ(::write(toChild[1], &byte, 1), 1);
  std::uint8_t back = 0;
  ASSERT_EQ(::read(fromChild[0], &back, 1), 1);
  const std::string environment = ReadProcFile(pid, "environ");
  // The value is overwritten where /proc shows it, and the name unset.
  EXPECT_EQ(environment.find("918273645"), std::string::npos) << environment.substr(1500, 200);
  std::istringstream limits(ReadProcFile(pid, "limits"));
  std::string line;
  bool seen = false;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) == 0) {
      std::istringstream fields(line.substr(std::string("Max core file size").size()));
      std::string soft;
      std::string hard;
      fields >> soft >> hard;
      EXPECT_EQ(soft, "0");
      EXPECT_EQ(hard, "0");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  ::close(toChild[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fromChild[0]);
}

TEST(KeyTraces, ProtectedMemoryIsNotDumpable) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    frame::platform::ProtectProcessMemory();
    ::_exit(::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct Direction {
  std::string Program;
  bool Decode;
};

const std::vector<Direction> AllDirections = {
    {"bitshuf", false}, {"bitshuf", true}, {"bytesub", false}, {"bytesub", true}};

// Each direction under a limit of the shell's, against the same run without
// it: the same bytes and status 0. `pathOf` names the file to run for each
// program.
void ExpectSameUnder(const std::vector<std::string>& launcher, const std::string& setup,
                     const Environment& environment,
                     const std::function<std::string(const std::string&)>& pathOf = ProgramPath) {
  const Bytes plain = RandomBytes(300000, 6);
  for (const Direction& direction : AllDirections) {
    SCOPED_TRACE(direction.Program + (direction.Decode ? " /d" : ""));
    std::vector<std::string> arguments = {"/k31"};
    Bytes input = plain;
    if (direction.Decode) {
      input = RunProgram(direction.Program, arguments, plain).Out;
      arguments.push_back("/d");
    }
    const ChildResult expected = RunProgram(direction.Program, arguments, input);
    const ChildResult limited =
        RunAfter(launcher, setup, pathOf(direction.Program), arguments, input, environment);
    EXPECT_EQ(limited.Signal, 0);
    EXPECT_EQ(limited.ExitStatus, 0) << limited.Err;
    EXPECT_EQ(limited.Out, expected.Out);
  }
}

TEST(SmallStack, BothProgramsRunUnderA16KiBStack) {
  if (UnderSanitizer) {
    GTEST_SKIP() << "the sanitizers need a larger stack of their own";
  }
  for (const std::string threads : {"1", "4"}) {
    ExpectSameUnder({}, "ulimit -s 16",
                    {{"BITSHUF_THREADS", threads}, {"BYTESUB_THREADS", threads}});
  }
}

// Under a stack limit smaller than the run's stack, the run works on a
// thread of its own: 512 KiB of stack are used under a limit of 64 KiB.
TEST(SmallStack, TheRunWorksOnAThreadOfItsOwnUnderASmallLimit) {
  if (UnderSanitizer) {
    GTEST_SKIP() << "the sanitizers need a larger stack of their own";
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit small{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_STACK, &small);
    const int result = frame::platform::RunOnThreadWithStack(frame::platform::RunStackSize, [] {
      volatile char deep[512 * 1024];
      for (std::size_t at = 0; at < sizeof deep; at += 4096) {
        deep[at] = 1;
      }
      return deep[4096] + 6;
    });
    ::_exit(result);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

TEST(ThreadLimits, ThreadsThatCannotBeCreatedAreDoneWithout) {
  if (UnderSanitizer) {
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
  }
  const Environment many = {{"BITSHUF_THREADS", "64"}, {"BYTESUB_THREADS", "64"}};
  ExpectSameUnder({}, "ulimit -v 150000", many);
  // A process limit binds only users other than root; dash has no ulimit -u.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 ||
      ::access("/usr/bin/prlimit", X_OK) != 0) {
    return;
  }
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  // The build folder may lie where that user cannot go (a home folder of
  // mode 0700): the user runs copies in a folder of the test's own.
  const TemporaryFolder copies;
  std::filesystem::permissions(
      copies.Path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                       std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                       std::filesystem::perms::others_exec);
  for (const std::string program : {"bitshuf", "bytesub"}) {
    std::filesystem::copy_file(ProgramPath(program), copies.Path / program);
  }
  const auto copyOf = [&copies](const std::string& program) {
    return (copies.Path / program).string();
  };
  std::vector<std::string> probe = nobody;
  probe.insert(probe.end(), {"/bin/sh", "-c", "test -x \"$0\"", copyOf("bitshuf")});
  ChildOptions probeOptions;
  probeOptions.Arguments.assign(probe.begin() + 1, probe.end());
  if (RunChild(probe.front(), probeOptions).ExitStatus != 0) {
    GTEST_SKIP() << "user 65534 cannot reach the temporary folder " << copies.Path
                 << ": the process limit is untested, the address space limit was";
  }
  std::vector<std::string> limited = nobody;
  limited.insert(limited.end(), {"/usr/bin/prlimit", "--nproc=1:1", "--"});
  ExpectSameUnder(limited, "true", many, copyOf);
}

TEST(ThreadVariables, BothProgramsRefuseWhatIsNotAWholeNumberFrom1To1024) {
  for (const std::string program : {"bitshuf", "bytesub"}) {
    std::string variable = program == "bitshuf" ? "BITSHUF_THREADS" : "BYTESUB_THREADS";
    for (const std::string value : {"0", "1025", "abc", "", " 4"}) {
      const ChildResult result = RunProgram(program, {"/k1"}, Bytes(100, 1), {{variable, value}});
      EXPECT_EQ(result.ExitStatus, 2) << value;
      EXPECT_TRUE(result.Out.empty());
      EXPECT_EQ(result.Err, program + ": " + variable + ": not a whole number from 1 to 1024" +
                                (value == " 4" ? ": it starts with a blank" : "") + "\n");
    }
  }
}

} // namespace
#endif
