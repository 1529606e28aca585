#include "stream_frame.h"

#include <string>

#include "build_settings.h"
#include "platform.h"

namespace filter {

StreamRecord InStream;
StreamRecord OutStream;
StreamErrorRecord StreamError;

void RecordFailure(FailureKind kind, int errorNumber) {
  if (StreamError.Kind == FailureKind::None) {
    StreamError = {kind, errorNumber};
  }
}

void OpenInput(StreamRecord& stream) { stream = {platform::StandardInput, StreamState::Open, 1}; }

void OpenOutput(StreamRecord& stream) { stream = {platform::StandardOutput, StreamState::Open, 1}; }

void CloseStream(StreamRecord& stream) {
  if (stream.State != StreamState::Open) {
    RecordFailure(FailureKind::NotOpen);
    return;
  }
  // The standard descriptors stay open in the process: only the record
  // closes.
  stream.State = StreamState::Closed;
}

std::size_t ReadBlock(StreamRecord& stream, std::uint8_t* buffer, std::size_t count) {
  if (stream.State != StreamState::Open) {
    RecordFailure(FailureKind::NotOpen);
    return 0;
  }
  if (count == 0) {
    return 0;
  }
  const platform::SystemResult got =
      platform::ReadHandle(stream.Handle, buffer, count * stream.Unit);
  if (got.ErrorNumber != 0) {
    RecordFailure(FailureKind::Read, got.ErrorNumber);
    return 0;
  }
  return got.Count / stream.Unit;
}

std::size_t WriteBlock(StreamRecord& stream, const std::uint8_t* buffer, std::size_t count) {
  if (stream.State != StreamState::Open) {
    RecordFailure(FailureKind::NotOpen);
    return 0;
  }
  const std::size_t total = count * stream.Unit;
  std::size_t written = 0;
  while (written < total) {
    const platform::SystemResult put =
        platform::WriteHandle(stream.Handle, buffer + written, total - written);
    if (put.ErrorNumber != 0) {
      RecordFailure(FailureKind::Write, put.ErrorNumber);
      break;
    }
    if (put.Count == 0) {
      // A write that moves nothing and reports no error would repeat for
      // ever; treat it as the device refusing more.
      RecordFailure(FailureKind::Write, 0);
      break;
    }
    written += put.Count;
  }
  return written / stream.Unit;
}

void RunFilter(const CommandTail& tail, const FilterLoops& loops, KeyStream& keyStream) {
  OpenInput(InStream);
  OpenOutput(OutStream);
  if (TestDirection(tail) == Direction::Decode) {
    loops.DecodeStream(keyStream);
  } else {
    loops.EncodeStream(keyStream);
  }
  CloseStream(OutStream);
  CloseStream(InStream);
}

void ReportFailure(std::string_view programName, std::string_view what, std::string_view why) {
  std::string line(programName);
  line.append(": ").append(what);
  if (!why.empty()) {
    line.append(": ").append(why);
  }
  platform::WriteDiagnostic(line);
}

namespace {

// Reports what StreamError holds and gives the run's exit status.
// The system's reason for a failed read or write; a write that moved
// nothing without an error number has none of its own.
std::string DescribeSystemFailure(const StreamErrorRecord& error) {
  return error.ErrorNumber != 0 ? platform::DescribeError(error.ErrorNumber)
                                : std::string("nothing was written");
}

int FinishRun(std::string_view programName) {
  const StreamErrorRecord error = StreamError;
  switch (error.Kind) {
  case FailureKind::None:
    return ExitSuccess;
  case FailureKind::NotOpen:
    ReportFailure(programName, "internal error", "stream not open");
    break;
  case FailureKind::Read:
    ReportFailure(programName, "read error", DescribeSystemFailure(error));
    break;
  case FailureKind::Write:
    ReportFailure(programName, "write error", DescribeSystemFailure(error));
    break;
  case FailureKind::TruncatedBlock:
    ReportFailure(programName, "input ends inside a 512-byte block");
    break;
  case FailureKind::UndecipherableBlock:
    ReportFailure(programName, "input cannot be deciphered", "a block holds no balance byte");
    break;
  }
  return ExitFailure;
}

} // namespace

int RunProgram(const FilterProgram& program, int argc, const char* const* argv) {
  StreamError = {};
  std::optional<CommandTail> tail = MakeCommandTail(platform::ReadCommandTail(argc, argv));
  if (!tail) {
    ReportFailure(program.Name, "command line refused",
                  "the switches are longer than 127 characters");
    return ExitCommandLine;
  }
  LowercaseTail(*tail);
  KeyStream keyStream;
  ParseKey(*tail, keyStream, DefaultKey, FallbackKey);
  if (!HasKeySwitch(*tail) && program.KeyVariable != nullptr) {
    // A key in the environment stays out of the process list. A value that
    // is set but malformed is refused: a mistyped secret must not turn into
    // another key. The value itself is never echoed.
    if (const char* value = platform::ReadEnvironment(program.KeyVariable)) {
      const std::optional<std::uint32_t> key = ConvertKeyRun(value);
      if (!key) {
        ReportFailure(program.Name, program.KeyVariable, "not a well-formed key");
        return ExitCommandLine;
      }
      keyStream.KeySeed = *key;
    }
  }
  RunFilter(*tail, program.Loops, keyStream);
  return FinishRun(program.Name);
}

} // namespace filter
