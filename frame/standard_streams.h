// The two stream records of a run, the block read and write on them, and the
// record of the run's first failure. A run's records live in one
// StreamContext that the frame opens and hands to the stream loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/keys/keys.h"
#include "platform.h"

namespace frame {

// Each read asks for this much. Block boundaries never depend on how input
// is cut into reads, so the output is the same for any value; it is set for
// speed through pipes (see docs/performance.md).
inline constexpr std::size_t IoBlockSize = 512 * keys::BlockSize;

// Where a record's requests go: the standard descriptors, or memory in the
// tests and the fuzz target.
class StreamDevice {
public:
  virtual ~StreamDevice() = default;
  virtual platform::SystemResult Read(std::uint8_t* buffer, std::size_t count) = 0;
  virtual platform::SystemResult Write(const std::uint8_t* buffer, std::size_t count) = 0;
  // Waits up to `milliseconds` (platform::WaitWithoutEnd: without end) for
  // input, or until `wake`, when given, is raised; true when the next read
  // would not wait for input to arrive. A device in memory may answer at
  // once either way.
  virtual bool WaitForInput(int milliseconds, const platform::WakeSignal* wake) = 0;
};

// The device of one of the standard descriptors.
class HandleDevice final : public StreamDevice {
public:
  explicit HandleDevice(int handle) : Handle(handle) {}
  platform::SystemResult Read(std::uint8_t* buffer, std::size_t count) override;
  platform::SystemResult Write(const std::uint8_t* buffer, std::size_t count) override;
  bool WaitForInput(int milliseconds, const platform::WakeSignal* wake) override;

private:
  int Handle;
};

enum class FailureKind {
  None,
  Read,   // the system refused a read
  Write,  // the system refused a write
  Memory, // a buffer could not be had
};

// What a cipher found wrong with its input, in its own words ("input ends
// inside a 512-byte block"), told once the run has ended. A warning
// ("warning: ...") leaves the output as it is; `Fails` tells whether the run
// ends with a failure status all the same, because the output is then known
// not to be the plain stream.
struct InputFinding {
  std::string Text;
  bool Fails = true;

  bool operator==(const InputFinding&) const = default;
};

// The failures of a run. Of the system's, the first ends the run and later
// ones are its consequences; what the cipher found in the input is kept
// beside it, since neither explains the other.
struct FailureRecord {
  FailureKind Kind = FailureKind::None;
  int ErrorNumber = 0;                // the system's, for Read and Write
  std::vector<InputFinding> Findings; // in the order found

  void Record(FailureKind kind, int errorNumber = 0);
  void Record(InputFinding finding);
  // Whether the run fails: a failure of the system, or a finding that fails.
  bool FailsRun() const;
};

enum class StreamState { Closed, Open };

// A request on a record that is not open is refused: it reaches no device.
// The frame opens both records before a loop runs and closes them after.
struct StreamRecord {
  StreamState State = StreamState::Closed;
  StreamDevice* Device = nullptr;
  FailureRecord* Failure = nullptr; // the run's record, bound by the open
};

// The streams of one run: what the loops read and write, where failures are
// recorded, and where warnings go. Warnings that come at once change
// neither the output nor the status; the frame prints each as "prog: text".
struct StreamContext {
  StreamRecord InStream;
  StreamRecord OutStream;
  FailureRecord Failure;
  std::function<void(std::string_view)> Warn = [](std::string_view) {};
};

void OpenInput(StreamContext& context, StreamDevice& device);
void OpenOutput(StreamContext& context, StreamDevice& device);
void CloseStream(StreamRecord& stream);

// One read request of up to `count` bytes; returns the count delivered,
// 0 at the end of input or on a recorded failure. A short read is not
// retried.
std::size_t ReadBlock(StreamRecord& stream, std::uint8_t* buffer, std::size_t count);

// Writes all `count` bytes, with as many requests as a pipe or a signal
// makes it take; returns the count written, which is less than `count`
// only after a recorded failure. A count of 0 makes no request.
std::size_t WriteBlock(StreamRecord& stream, const std::uint8_t* buffer, std::size_t count);

// Waits up to `milliseconds` for input on the stream, or until `wake` is
// raised; true when a read would not wait.
bool WaitForInput(StreamRecord& stream, int milliseconds,
                  const platform::WakeSignal* wake = nullptr);

} // namespace frame
