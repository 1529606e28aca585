// The standard-stream frame both programs share: the two stream records,
// the block read and write on them, the one place a failure is recorded,
// and the run of one filter from the command line to the exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "block_size.h"
#include "command_tail.h"
#include "key_stream.h"

namespace filter {

// Each request asks for this much: one system call per 512 bytes would spend
// most of a run in the kernel. Block boundaries never depend on how input
// is cut into reads, so the output is the same.
inline constexpr std::size_t IoBlockSize = 64 * BlockSize;

enum class StreamState { Closed, Open };

struct StreamRecord {
  int Handle = -1;
  StreamState State = StreamState::Closed;
  std::uint16_t Unit = 1;
};

enum class FailureKind {
  None,
  NotOpen,             // a request on a closed record
  Read,                // the system refused a read
  Write,               // the system refused a write
  TruncatedBlock,      // the enciphered input ends inside a block
  UndecipherableBlock, // a block holds no balance byte
};

struct StreamErrorRecord {
  FailureKind Kind = FailureKind::None;
  int ErrorNumber = 0; // the system's, for Read and Write
};

// Process-wide, as the streams they stand for. The frame reads StreamError
// once the loop has returned.
extern StreamRecord InStream;
extern StreamRecord OutStream;
extern StreamErrorRecord StreamError;

// Keeps the first failure of a run: later ones are its consequences.
void RecordFailure(FailureKind kind, int errorNumber = 0);

void OpenInput(StreamRecord& stream);
void OpenOutput(StreamRecord& stream);
void CloseStream(StreamRecord& stream);

// One read request of up to `count` bytes; returns the count delivered,
// 0 at the end of input or on a failure. A short read is not retried.
std::size_t ReadBlock(StreamRecord& stream, std::uint8_t* buffer, std::size_t count);

// Writes all `count` bytes, with as many requests as a pipe or a signal
// makes it take; returns the count written, which is less than `count`
// only after a recorded failure. A count of 0 makes no request.
std::size_t WriteBlock(StreamRecord& stream, const std::uint8_t* buffer, std::size_t count);

// A stream loop: reads InStream, writes OutStream, under the run's key.
using StreamLoop = std::function<void(KeyStream&)>;

struct FilterLoops {
  StreamLoop EncodeStream;
  StreamLoop DecodeStream;
};

// Opens both streams, runs the loop that the tail's direction selects, and
// closes them again.
void RunFilter(const CommandTail& tail, const FilterLoops& loops, KeyStream& keyStream);

// Exit statuses of both programs.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;     // a read, a write or the input failed
inline constexpr int ExitCommandLine = 2; // the command line was refused

struct FilterProgram {
  const char* Name;        // "bitshuf", the prefix of every message
  const char* KeyVariable; // environment variable that may hold the key
  FilterLoops Loops;
};

// Prints "name: what: why" (or "name: what") as one line on standard error.
void ReportFailure(std::string_view programName, std::string_view what, std::string_view why = {});

// The main routine: takes the command line, runs the filter, reports any
// failure and returns the exit status.
int RunProgram(const FilterProgram& program, int argc, const char* const* argv);

} // namespace filter
