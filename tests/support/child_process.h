// Runs a built program as a child process with chosen standard streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "known_answers.h"

namespace testing_support {

struct ChildOptions {
  std::vector<std::string> Arguments; // after the program name
  // Windows only: the command line after the quoted program path, verbatim
  // (UTF-8), in place of Arguments.
  std::optional<std::string> RawTail;
  Bytes Input; // fed through a pipe unless StdinFd is set
  std::vector<std::pair<std::string, std::string>> SetEnvironment;
  std::vector<std::string> UnsetEnvironment;
  // false: the child's environment is SetEnvironment alone, the same size
  // wherever and by whomever the tests run.
  bool InheritEnvironment = true;
  // With PieceMax > 0 the input goes in pieces of PieceMin..PieceMax bytes
  // (a fixed pseudo-random sequence), with Pause after each.
  std::size_t PieceMin = 1;
  std::size_t PieceMax = 0;
  std::chrono::microseconds Pause{0};
  int StdinFd = -1;  // a descriptor to use as standard input
  int StdoutFd = -1; // a descriptor to use as standard output
  int StderrFd = -1; // POSIX only: a descriptor to use as standard error
  // Start the child with descriptor 0, 1 or 2 closed (on Windows: no handle).
  bool CloseStdin = false;
  bool CloseStdout = false;
  bool CloseStderr = false;
  std::size_t ReadLimit =
      0; // with > 0: stop reading and close the output pipe after this many bytes
  // With > 0, POSIX only: the child's limit on its address space in bytes,
  // as `ulimit -v` sets it.
  std::size_t AddressSpaceLimit = 0;
};

struct ChildResult {
  int ExitStatus = -1; // the exit status, or -1 when a signal ended it
  int Signal = 0;      // the signal that ended it, or 0 (always 0 on Windows)
  Bytes Out;
  std::string Err;
  std::chrono::milliseconds Elapsed{0};
  // The child's peak resident memory (ru_maxrss; on Windows the peak working
  // set). A forked child starts as a copy of this process and its pages count
  // until the exec, so keep the test small where the figure matters.
  long PeakMemoryKiB = 0;
};

ChildResult RunChild(const std::string& path, const ChildOptions& options);

// A pipe whose two descriptors no child inherits unless it is handed one as
// StdinFd or StdoutFd.
void MakePipe(int (&fds)[2]);

const std::string& BitshufPath();
const std::string& BytesubPath();
const std::string& ProgramPath(const std::string& program);

// The arguments that the command line " /k42 /d" splits into.
std::vector<std::string> SplitTail(const std::string& tail);

} // namespace testing_support
