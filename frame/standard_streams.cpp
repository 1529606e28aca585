#include "standard_streams.h"

#include <algorithm>
#include <utility>

namespace frame {

platform::SystemResult HandleDevice::Read(std::uint8_t* buffer, std::size_t count) {
  return platform::ReadHandle(Handle, buffer, count);
}

platform::SystemResult HandleDevice::Write(const std::uint8_t* buffer, std::size_t count) {
  return platform::WriteHandle(Handle, buffer, count);
}

bool HandleDevice::WaitForInput(int milliseconds, const platform::WakeSignal* wake) {
  return platform::WaitForInput(Handle, milliseconds, wake);
}

void FailureRecord::Record(FailureKind kind, int errorNumber) {
  if (Kind == FailureKind::None) {
    Kind = kind;
    ErrorNumber = errorNumber;
  }
}

void FailureRecord::Record(InputFinding finding) { Findings.push_back(std::move(finding)); }

bool FailureRecord::FailsRun() const {
  return Kind != FailureKind::None ||
         std::any_of(Findings.begin(), Findings.end(),
                     [](const InputFinding& finding) { return finding.Fails; });
}

void OpenInput(StreamContext& context, StreamDevice& device) {
  context.InStream = {StreamState::Open, &device, &context.Failure};
}

void OpenOutput(StreamContext& context, StreamDevice& device) {
  context.OutStream = {StreamState::Open, &device, &context.Failure};
}

void CloseStream(StreamRecord& stream) {
  // The standard descriptors stay open in the process: only the record
  // closes.
  stream.State = StreamState::Closed;
}

std::size_t ReadBlock(StreamRecord& stream, std::uint8_t* buffer, std::size_t count) {
  if (stream.State != StreamState::Open || count == 0) {
    return 0;
  }
  const platform::SystemResult got = stream.Device->Read(buffer, count);
  if (got.ErrorNumber != 0) {
    stream.Failure->Record(FailureKind::Read, got.ErrorNumber);
    return 0;
  }
  return got.Count;
}

std::size_t WriteBlock(StreamRecord& stream, const std::uint8_t* buffer, std::size_t count) {
  if (stream.State != StreamState::Open) {
    return 0;
  }
  std::size_t written = 0;
  while (written < count) {
    const platform::SystemResult put = stream.Device->Write(buffer + written, count - written);
    if (put.ErrorNumber != 0) {
      stream.Failure->Record(FailureKind::Write, put.ErrorNumber);
      break;
    }
    if (put.Count == 0) {
      // A write that moves nothing and reports no error would repeat for
      // ever; treat it as the device refusing more.
      stream.Failure->Record(FailureKind::Write, 0);
      break;
    }
    written += put.Count;
  }
  return written;
}

bool WaitForInput(StreamRecord& stream, int milliseconds, const platform::WakeSignal* wake) {
  return stream.State != StreamState::Open || stream.Device->WaitForInput(milliseconds, wake);
}

} // namespace frame
