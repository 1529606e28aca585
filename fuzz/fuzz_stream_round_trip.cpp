// The real stream loops of both programs, through RunFilter and the ordered
// pipeline on devices in memory, give the bytes and the failure of the
// formats' references for any thread count and any cut of the input, write
// everything due before a read that would wait, warn as they do inline, and
// decipher what they encipher.
//
// Input: a flags byte (bit 0: bytesub, else bitshuf; bit 1: decipher), 4
// bytes of key (little-endian), a thread count (modulo 9), a wait mask (bit
// i: read n would wait when n mod 8 is i), a repeat byte (from 0xE0 up, 2 +
// its low five bits: the data is fed that many times over, to reach past a
// batch; below, once), a cut
// count (modulo 8; 0: each read as large as it asks), that many cuts of 2
// bytes each (1 + the little-endian number), then the data.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/program_driver.h"
#include "frame/standard_streams.h"
#include "frame/worker_pool.h"
#include "fuzz_input.h"
#include "lib/keys/command_tail.h"
#include "lib/keys/key_stream.h"
#include "memory_device.h"
#include "programs/bitshuf/bitshuf_streams.h"
#include "programs/bytesub/bytesub_streams.h"
#include "stream_reference.h"

namespace {

using testing_support::Bytes;
using testing_support::MemoryDevice;

void Check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

using Expected = testing_support::StreamExpectation;
using testing_support::ExpectStream;

// One pool per thread count for the whole run: starting threads for every
// input would be most of the work.
frame::WorkerPool& PoolOf(unsigned threads) {
  static std::array<std::unique_ptr<frame::WorkerPool>, 9> pools;
  if (!pools[threads]) {
    pools[threads] = std::make_unique<frame::WorkerPool>(threads);
  }
  return *pools[threads];
}

struct Run {
  Bytes Output;
  frame::FailureRecord Failure;
};

Run RunLoop(bool isBytesub, bool decode, const Bytes& input, std::uint32_t key,
            const std::vector<std::size_t>& cuts, std::uint8_t waitMask,
            const std::vector<std::size_t>& dueAfter, frame::WorkerPool& pool) {
  const frame::FilterProgram program =
      isBytesub ? bytesub::MakeBytesubProgram() : bitshuf::MakeBitshufProgram();
  const std::optional<keys::CommandTail> tail = keys::MakeCommandTail(decode ? " /d" : "");
  Check(tail.has_value());
  MemoryDevice device;
  device.Input = input;
  device.Cuts = cuts;
  // Input that would wait arrives once the pipeline waits for it a while:
  // the read is then made before all output is written, and is not checked.
  // A pipeline that finished everything without waiting meets the check.
  std::size_t arrivedAt = std::numeric_limits<std::size_t>::max(); // the read whose input came
  device.WouldWait = [&arrivedAt, waitMask](std::size_t read) {
    return arrivedAt != read && ((unsigned{waitMask} >> (read % 8)) & 1u) != 0;
  };
  device.OnWaitForInput = [&device, &arrivedAt](std::size_t read, int milliseconds) {
    if (milliseconds != 0 && device.WouldWait(read)) {
      arrivedAt = read;
    }
  };
  // A read that would wait finds every byte due already written.
  device.OnWaitingRead = [&device, &dueAfter](std::size_t delivered) {
    Check(device.Output.size() == dueAfter[delivered]);
  };
  Run run;
  frame::StreamContext context;
  keys::KeyStream keyStream{key};
  frame::RunFilter(*tail, program.Loops, context, device, device, keyStream, pool);
  Check(device.EmptyWrites == 0);
  run.Output = std::move(device.Output);
  run.Failure = context.Failure;
  return run;
}

void CheckRun(const Run& run, const Expected& expected) {
  Check(run.Output == expected.Output);
  Check(run.Failure.Kind == frame::FailureKind::None);
  Check(run.Failure.Findings == expected.Findings);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t HeaderSize = 9;
  if (size < HeaderSize) {
    return 0;
  }
  const bool isBytesub = (data[0] & 1u) != 0;
  const bool decode = (data[0] & 2u) != 0;
  const std::uint32_t key = fuzzing::ReadKey(data + 1);
  const unsigned threads = data[5] % 9u;
  const std::uint8_t waitMask = data[6];
  const std::size_t repeat = data[7] >= 0xE0u ? 2u + (data[7] & 31u) : 1u;
  const std::size_t cutCount = data[8] % 8u;
  if (size < HeaderSize + 2 * cutCount) {
    return 0;
  }
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < cutCount; ++i) {
    const std::uint8_t* cut = data + HeaderSize + 2 * i;
    cuts.push_back(1u +
                   (static_cast<std::size_t>(cut[0]) | static_cast<std::size_t>(cut[1]) << 8u));
  }
  const std::uint8_t* first = data + HeaderSize + 2 * cutCount;
  Bytes input;
  for (std::size_t i = 0; i < repeat; ++i) {
    input.insert(input.end(), first, data + size);
  }

  frame::WorkerPool& pool = PoolOf(threads);
  const Expected expected = ExpectStream(isBytesub, decode, input, key);
  const Run run = RunLoop(isBytesub, decode, input, key, cuts, waitMask, expected.DueAfter, pool);
  CheckRun(run, expected);
  if (threads > 0 && !isBytesub && decode) {
    // The findings come in stream order: the same as inline, in whole reads.
    const Run inlineRun =
        RunLoop(isBytesub, decode, input, key, {}, 0, expected.DueAfter, PoolOf(0));
    Check(inlineRun.Failure.Findings == run.Failure.Findings);
  }

  // What one direction writes, the other takes back: deciphering what was
  // enciphered gives the input, and for bytesub enciphering what was
  // deciphered does too. Damaged bitshuf input has no way back.
  if (!decode || isBytesub) {
    const Expected back = ExpectStream(isBytesub, !decode, run.Output, key);
    const bool damaged =
        std::any_of(back.Findings.begin(), back.Findings.end(),
                    [](const frame::InputFinding& finding) { return finding.Fails; });
    Check(!damaged && back.Output == input);
    const Run again =
        RunLoop(isBytesub, !decode, run.Output, key, cuts, waitMask, back.DueAfter, pool);
    CheckRun(again, back);
  }
  return 0;
}
