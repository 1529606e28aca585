// A stream device in memory for the tests and the fuzz targets: input
// handed out in chosen cuts, output kept, chosen failures, and a chosen
// answer to whether the next read would wait. Header-only: the fuzz targets
// use it without the rest of the tests' support.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "frame/standard_streams.h"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

class MemoryDevice final : public frame::StreamDevice {
public:
  Bytes Input;
  std::vector<std::size_t> Cuts; // cycled; empty: as much as each request asks
  // Whether read number n (from 0) would wait; the read at the end of the
  // input counts too.
  std::function<bool(std::size_t readIndex)> WouldWait = [](std::size_t) { return false; };
  // Called at a read that would wait, with the input bytes delivered so far.
  std::function<void(std::size_t delivered)> OnWaitingRead;
  // Called when the frame asks whether read number n would wait, and how
  // long it would wait for input (WaitWithoutEnd: without end), before the
  // answer is given.
  std::function<void(std::size_t readIndex, int milliseconds)> OnWaitForInput;
  std::size_t ReadFailsAt = std::numeric_limits<std::size_t>::max();  // input offset
  std::size_t WriteFailsAt = std::numeric_limits<std::size_t>::max(); // output offset
  std::size_t WriteMax = 0; // bytes one write takes at most; 0: all

  Bytes Output;
  std::size_t Delivered = 0;
  std::size_t ReadCount = 0;
  bool Failed = false;
  std::size_t RequestsAfterFailure = 0;
  std::size_t EmptyWrites = 0; // writes of 0 bytes, which the frame never makes

  frame::platform::SystemResult Read(std::uint8_t* buffer, std::size_t count) override {
    if (Failed) {
      ++RequestsAfterFailure;
    }
    if (WouldWait(ReadCount) && OnWaitingRead) {
      OnWaitingRead(Delivered);
    }
    const std::size_t index = ReadCount++;
    if (Delivered >= ReadFailsAt) {
      Failed = true;
      return {0, EIO};
    }
    std::size_t n = std::min(count, Input.size() - Delivered);
    if (!Cuts.empty()) {
      n = std::min(n, Cuts[index % Cuts.size()]);
    }
    n = std::min(n, ReadFailsAt - Delivered);
    std::copy_n(Input.begin() + static_cast<std::ptrdiff_t>(Delivered), n, buffer);
    Delivered += n;
    return {n, 0};
  }

  frame::platform::SystemResult Write(const std::uint8_t* buffer, std::size_t count) override {
    if (Failed) {
      ++RequestsAfterFailure;
    }
    if (count == 0) {
      ++EmptyWrites;
    }
    std::size_t n = std::min(count, WriteFailsAt - std::min(WriteFailsAt, Output.size()));
    if (WriteMax > 0) {
      n = std::min(n, WriteMax);
    }
    if (n == 0) {
      Failed = true;
      return {0, ENOSPC};
    }
    Output.insert(Output.end(), buffer, buffer + n);
    return {n, 0};
  }

  // A wait without end with the pool's signal given is the pipeline's wait
  // for input and the oldest batch at once: input that would wait does not
  // come, so it ends only on the signal, which must come.
  bool WaitForInput(int milliseconds, const frame::platform::WakeSignal* wake) override {
    if (OnWaitForInput) {
      OnWaitForInput(ReadCount, milliseconds);
    }
    if (!WouldWait(ReadCount)) {
      return true;
    }
    if (milliseconds == frame::platform::WaitWithoutEnd && wake != nullptr) {
      ++WakeWaits;
      if (!wake->Wait(WakeGuardMilliseconds)) {
        ++MissedWakes;
      }
    }
    return false;
  }

  // Far longer than any batch: only a signal that never comes takes it.
  static constexpr int WakeGuardMilliseconds = 120000;
  std::size_t WakeWaits = 0;
  std::size_t MissedWakes = 0; // waits on the signal that it never ended
};

} // namespace testing_support
