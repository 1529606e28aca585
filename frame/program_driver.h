// The run of one filter: from the command line to the exit status. Both
// programs' mains are this routine with their own name, key variable and
// two stream loops.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "exit_status.h"
#include "lib/keys/keys.h"
#include "standard_streams.h"
#include "worker_pool.h"

namespace frame {

// A stream loop: reads the context's input and writes its output under the
// run's key, with the pool's workers for its parallel stage.
using StreamLoop =
    std::function<void(StreamContext& context, keys::KeyStream& keyStream, WorkerPool& pool)>;

struct FilterLoops {
  StreamLoop EncodeStream;
  StreamLoop DecodeStream;
};

struct FilterProgram {
  const char* Name;           // "bitshuf", the prefix of every message
  const char* KeyVariable;    // environment variable that may hold the key
  const char* ThreadVariable; // environment variable that may hold the thread count
  FilterLoops Loops;
  const char* FormatSummary = ""; // the usage's sentence on what the output is
  const char* Suffix = "";        // the enciphered files' name ending in the usage's example
};

inline constexpr unsigned MaxThreadCount = 1024;

// A thread count as a whole number from 1 to MaxThreadCount, or nothing.
std::optional<unsigned> ParseThreadCount(std::string_view text);

// The warning for an argument that looks like a mistake, or nothing. Only
// text the switches use ever reaches the terminal: an argument may hold the
// key, so the argument itself is never shown. `namesFile` tells whether the
// argument names an existing file.
std::optional<std::string> DescribeMistakenArgument(std::string_view programName,
                                                    std::string_view argument, int position,
                                                    bool namesFile);

// "-d", "--decipher", "-k1234", "--key=1234" (and the single-dash long
// forms that Windows tools take, any letter case): the two switches as other
// tools write them. A run that ignored them would do the opposite of what was
// asked, so they are refused; the text names the switch to use and the
// argument's place, never the argument, which may hold the key. Nothing for
// any other argument.
std::optional<std::string> DescribeForeignSwitch(std::string_view argument, int position);

// Whether an argument is "--version" or "-V": answered, as the usage is, only
// when standard input is a terminal.
bool AsksForVersion(int argc, const char* const* argv);

// "bitshuf 1.0.0".
std::string DescribeVersion(const FilterProgram& program);

// Whether enciphered output would go to a terminal, where its bytes are no
// use and can steer the terminal: refused, as rescue refuses plain output
// there. Deciphered output may go to one.
bool RefusesTerminalOutput(keys::Direction direction, bool outputIsTerminal);

// The line said when a person is to type the input: standard input and
// standard error are both terminals.
std::string DescribeTypedInput();

// Whether the command asks for the usage: the tail holds "/?", or an
// argument is "--help" or "-h". The usage is shown only when, besides,
// standard input is a terminal (ShowsUsage): with input redirected, the
// command is a filter's, "/?" is text the switches ignore, and "--help" is
// warned of as any other dash switch.
bool AsksForUsage(std::string_view tail, int argc, const char* const* argv);
bool ShowsUsage(bool asksForUsage, bool inputIsTerminal);

// The usage: the two switches, the variables, the format, an example and
// where the manual is.
std::string DescribeUsage(const FilterProgram& program);

// Whether an argument is worth looking up as a file name: not one made only
// of key digits, nor one that starts like a switch of another tool.
bool MayNameFile(std::string_view argument);

// Opens both streams on the devices, runs the loop that the tail's direction
// selects, and closes them again. The run's failure stays in the context.
void RunFilter(const keys::CommandTail& tail, const FilterLoops& loops, StreamContext& context,
               StreamDevice& input, StreamDevice& output, keys::KeyStream& keyStream,
               WorkerPool& pool);

// What every program reports when memory ran out.
inline constexpr std::string_view OutOfMemory = "out of memory";

// Prints "name: what: why" (or "name: what") as one line on standard error:
// the one report of the failure that ends a run.
void ReportFailure(std::string_view programName, std::string_view what, std::string_view why = {});

// Prints "name: text" as one line on standard error: a line that changes
// neither the output nor the exit status, a warning ("warning: ...") or a
// note.
void ReportWarning(std::string_view programName, std::string_view text);

// Whether a write that failed with this error number ends the run at once,
// quietly, with ExitBrokenPipe: the reader has gone, and the system has no
// signal that would have ended the run before the write returned, as
// SIGPIPE does. Where it has one, EPIPE means the signal is ignored, and the
// failure is reported as any other.
bool EndsOnBrokenPipe(int errorNumber);

// The variables that hold each format's key and thread count; rescue takes
// the key from the same variable as the filter of its format.
inline constexpr const char* BitshufKeyVariable = "BITSHUF_KEY";
inline constexpr const char* BitshufThreadVariable = "BITSHUF_THREADS";
inline constexpr const char* BytesubKeyVariable = "BYTESUB_KEY";
inline constexpr const char* BytesubThreadVariable = "BYTESUB_THREADS";

// A key read from an environment variable, which stays out of the process
// list: Set when the variable is; Refused when its value is no key, which
// has been reported ("name: VARIABLE: not a well-formed key"). The value is
// wiped from the environment once read and never shown.
struct KeyVariableReading {
  bool Set = false;
  bool Refused = false;
  std::uint32_t Key = 0;
  std::string Refusal; // when Refused: why, the report's last part
};

KeyVariableReading ReadKeyVariable(std::string_view programName, const char* variable);

// The same reading, wiped as well, with a refusal not yet reported: for a
// program that takes the variable before it knows whether it needs it.
KeyVariableReading TakeKeyVariable(const char* variable);
void ReportRefusedKey(std::string_view programName, const char* variable,
                      const KeyVariableReading& reading);

// Writes a program's answer (its help, its version, what it found) on
// standard output: 0, ExitBrokenPipe when the reader has gone, or
// `failedStatus` once "name: write error: why" is reported.
int WriteAnswer(std::string_view programName, std::string_view text, int failedStatus);

// Takes the portable kernels when the environment's FILTER_PORTABLE_KERNELS
// is set to anything but "0" or "", so that they can be tested on any
// machine; every program's start calls it, and the tests' main.
void ChooseKernels();

// What every program's main routine does around its run: first the closed
// standard descriptors opened on the null device (a failure is reported,
// status 1), the process memory kept from other processes and core files,
// the kernels chosen, then `run` on a thread with a stack of its own
// (platform::RunStackSize) while the main thread waits: its status.
int RunMain(std::string_view programName, const std::function<int()>& run);

// The main routine: takes the command line, runs the filter on the standard
// streams, reports any failure once and returns the exit status.
int RunProgram(const FilterProgram& program, int argc, const char* const* argv);

} // namespace frame
