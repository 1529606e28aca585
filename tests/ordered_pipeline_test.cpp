// The stream loops of both programs through the ordered pipeline, on
// devices in memory: the same bytes as the formats' references for every
// thread count and every cut of the input, output written before a read that
// would wait, and failures that end the run the same way on every count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame/ordered_pipeline.h"
#include "frame/program_driver.h"
#include "frame/worker_pool.h"
#include "known_answers.h"
#include "lib/keys/block_size.h"
#include "memory_device.h"
#include "programs/bitshuf/bitshuf_streams.h"
#include "programs/bytesub/bytesub_streams.h"
#include "stream_reference.h"
#include "test_keys.h"

namespace {

using frame::FailureKind;
using keys::BlockSize;
using keys::KeyStream;
using testing_support::Bytes;
using testing_support::MemoryDevice;
using testing_support::RandomBytes;

constexpr unsigned ThreadCounts[] = {0, 1, 2, 7, 64};

struct LoopRun {
  Bytes Output;
  frame::FailureRecord Failure;
  std::vector<std::string> Warnings; // said at once, not at the end
};

using Findings = std::vector<frame::InputFinding>;

using Expected = testing_support::StreamExpectation;

enum class Program { Bitshuf, Bytesub };

struct LoopCase {
  Program Which;
  bool Decode;
};

const LoopCase AllLoops[] = {
    {Program::Bitshuf, false},
    {Program::Bitshuf, true},
    {Program::Bytesub, false},
    {Program::Bytesub, true},
};

std::string NameOf(const LoopCase& loop) {
  return std::string(loop.Which == Program::Bitshuf ? "bitshuf" : "bytesub") +
         (loop.Decode ? " /d" : "");
}

frame::StreamLoop LoopOf(const LoopCase& loop) {
  const frame::FilterProgram program = loop.Which == Program::Bitshuf
                                           ? bitshuf::MakeBitshufProgram()
                                           : bytesub::MakeBytesubProgram();
  return loop.Decode ? program.Loops.DecodeStream : program.Loops.EncodeStream;
}

LoopRun RunLoop(const LoopCase& loop, std::uint32_t key, MemoryDevice& device,
                frame::WorkerPool& pool) {
  LoopRun run;
  frame::StreamContext context;
  context.Warn = [&run](std::string_view text) { run.Warnings.emplace_back(text); };
  frame::OpenInput(context, device);
  frame::OpenOutput(context, device);
  KeyStream keyStream{key};
  LoopOf(loop)(context, keyStream, pool);
  frame::CloseStream(context.OutStream);
  frame::CloseStream(context.InStream);
  EXPECT_EQ(device.MissedWakes, 0u) << "the pool's signal never came";
  run.Output = device.Output;
  run.Failure = context.Failure;
  return run;
}

Expected Reference(const LoopCase& loop, const Bytes& input, std::uint32_t key) {
  return testing_support::ExpectStream(loop.Which == Program::Bytesub, loop.Decode, input, key);
}

// Plain input, or for a deciphering loop the enciphered form of it.
Bytes InputFor(const LoopCase& loop, const Bytes& plain, std::uint32_t key) {
  if (!loop.Decode) {
    return plain;
  }
  return Reference({loop.Which, false}, plain, key).Output;
}

void ExpectRun(const LoopRun& run, const Expected& expected) {
  EXPECT_EQ(run.Output.size(), expected.Output.size());
  EXPECT_TRUE(run.Output == expected.Output);
  EXPECT_EQ(run.Failure.Kind, FailureKind::None);
  EXPECT_EQ(run.Failure.Findings, expected.Findings);
  EXPECT_TRUE(run.Warnings.empty());
}

const std::vector<std::vector<std::size_t>> CutPatterns = {
    {}, {1}, {1, 511, 513, 4096, 7, 65536, 100000, 3}, {512}, {300000},
};

TEST(OrderedPipeline, KnownAnswersOnEveryThreadCountAndCut) {
  for (const char* name : {"bitshuf", "bytesub"}) {
    const Program which = std::string(name) == "bitshuf" ? Program::Bitshuf : Program::Bytesub;
    for (const auto& answer : testing_support::FilterAnswersOf(name)) {
      const std::uint32_t key = testing_support::KeyOfTail(answer.Tail);
      for (const unsigned threads : ThreadCounts) {
        frame::WorkerPool pool(threads);
        for (const auto& cuts : CutPatterns) {
          SCOPED_TRACE(testing::PrintToString(answer) + ", threads " + std::to_string(threads) +
                       ", cut pattern of " + std::to_string(cuts.size()));
          MemoryDevice encode;
          encode.Input = answer.Plain;
          encode.Cuts = cuts;
          EXPECT_EQ(testing_support::FormatHex(RunLoop({which, false}, key, encode, pool).Output),
                    testing_support::FormatHex(answer.Cipher));
          MemoryDevice decode;
          decode.Input = answer.Cipher;
          decode.Cuts = cuts;
          const LoopRun run = RunLoop({which, true}, key, decode, pool);
          EXPECT_TRUE(run.Output == answer.Plain);
          EXPECT_EQ(run.Failure.Kind, FailureKind::None);
          EXPECT_FALSE(run.Failure.FailsRun());
        }
      }
    }
  }
}

TEST(OrderedPipeline, RandomInputsGiveTheReferenceBytes) {
  // Around a block, a read and several batches of every thread count.
  const std::size_t sizes[] = {0, 1, 255, 509, 510, 511, 512, 4097, 65537, 700000, 2600000};
  for (const LoopCase& loop : AllLoops) {
    for (const std::size_t size : sizes) {
      const std::uint32_t key = 0x9E3779B9u * static_cast<std::uint32_t>(size + 1);
      const Bytes input = InputFor(loop, RandomBytes(size, static_cast<std::uint32_t>(size)), key);
      const Expected expected = Reference(loop, input, key);
      std::optional<Findings> findings; // those of the first run
      for (const unsigned threads : ThreadCounts) {
        frame::WorkerPool pool(threads);
        for (std::size_t pattern = 0; pattern < CutPatterns.size(); pattern += 2) {
          SCOPED_TRACE(NameOf(loop) + ", " + std::to_string(size) + " bytes, threads " +
                       std::to_string(threads) + ", cut pattern " + std::to_string(pattern));
          MemoryDevice device;
          device.Input = input;
          device.Cuts = CutPatterns[pattern];
          device.WriteMax = pattern == 2 ? 1000 : 0; // short writes are completed
          const LoopRun run = RunLoop(loop, key, device, pool);
          ExpectRun(run, expected);
          EXPECT_EQ(run.Failure.Findings, findings.value_or(run.Failure.Findings));
          findings = run.Failure.Findings;
        }
      }
    }
  }
}

TEST(OrderedPipeline, OutputIsWrittenBeforeAReadThatWouldWait) {
  struct Waits {
    const char* Name;
    std::function<bool(std::size_t)> WouldWait;
  };
  const Waits waits[] = {
      {"every read", [](std::size_t) { return true; }},
      {"every third read", [](std::size_t n) { return n % 3 == 2; }},
  };
  const std::size_t sizes[] = {1, 600, 5000, 1500000};
  for (const LoopCase& loop : AllLoops) {
    for (const std::size_t size : sizes) {
      const std::uint32_t key = 77u + static_cast<std::uint32_t>(size);
      const Bytes input = InputFor(loop, RandomBytes(size, 5u), key);
      const Expected expected = Reference(loop, input, key);
      for (const unsigned threads : ThreadCounts) {
        frame::WorkerPool pool(threads);
        for (const Waits& wait : waits) {
          SCOPED_TRACE(NameOf(loop) + ", " + std::to_string(size) + " bytes, threads " +
                       std::to_string(threads) + ", waits before " + wait.Name);
          MemoryDevice device;
          device.Input = input;
          device.Cuts = {1, 700, 30000, 513, 65536};
          device.WouldWait = wait.WouldWait;
          std::size_t waitingReads = 0;
          std::size_t late = 0;
          device.OnWaitingRead = [&](std::size_t delivered) {
            ++waitingReads;
            if (device.Output.size() != expected.DueAfter[delivered]) {
              ++late;
              ADD_FAILURE() << "after " << delivered << " bytes in, "
                            << expected.DueAfter[delivered] << " due out, " << device.Output.size()
                            << " written";
            }
          };
          ExpectRun(RunLoop(loop, key, device, pool), expected);
          std::size_t waitsDue = 0;
          for (std::size_t n = 0; n < device.ReadCount; ++n) {
            waitsDue += wait.WouldWait(n) ? 1u : 0u;
          }
          EXPECT_EQ(waitingReads, waitsDue);
          EXPECT_EQ(late, 0u);
          if (threads == 0) {
            EXPECT_EQ(device.WakeWaits, 0u) << "inline work never waits";
          }
        }
      }
    }
  }
}

TEST(OrderedPipeline, FailedWriteStopsTheRunAndIsRecorded) {
  const std::size_t failAt[] = {0, 1, 511, 100000, 1500000};
  for (const LoopCase& loop : AllLoops) {
    const std::uint32_t key = 4242u;
    const Bytes input = InputFor(loop, RandomBytes(8000000, 9u), key);
    const Expected expected = Reference(loop, input, key);
    for (const unsigned threads : ThreadCounts) {
      frame::WorkerPool pool(threads);
      for (const std::size_t at : failAt) {
        SCOPED_TRACE(NameOf(loop) + ", threads " + std::to_string(threads) + ", write fails at " +
                     std::to_string(at));
        MemoryDevice device;
        device.Input = input;
        device.Cuts = {65536, 1000};
        device.WriteFailsAt = at;
        const LoopRun run = RunLoop(loop, key, device, pool);
        EXPECT_EQ(run.Failure.Kind, FailureKind::Write);
        EXPECT_EQ(run.Failure.ErrorNumber, ENOSPC);
        ASSERT_EQ(run.Output.size(), at);
        EXPECT_TRUE(std::equal(run.Output.begin(), run.Output.end(), expected.Output.begin()));
        EXPECT_EQ(device.RequestsAfterFailure, 0u);
        EXPECT_LT(device.Delivered, input.size());
      }
    }
  }
}

TEST(OrderedPipeline, FailedReadKeepsWhatWasDueAndIsRecorded) {
  // The input stays recognisably cut short: no closing block after it.
  for (const LoopCase& loop : AllLoops) {
    const std::uint32_t key = 31337u;
    const Bytes input = InputFor(loop, RandomBytes(1200000, 10u), key);
    const Expected expected = Reference(loop, input, key);
    for (const unsigned threads : ThreadCounts) {
      frame::WorkerPool pool(threads);
      for (const std::size_t at : {std::size_t{0}, std::size_t{700}, std::size_t{1100001}}) {
        SCOPED_TRACE(NameOf(loop) + ", threads " + std::to_string(threads) + ", read fails at " +
                     std::to_string(at));
        MemoryDevice device;
        device.Input = input;
        device.Cuts = {4096, 65536, 1};
        device.ReadFailsAt = at;
        const LoopRun run = RunLoop(loop, key, device, pool);
        EXPECT_EQ(run.Failure.Kind, FailureKind::Read);
        EXPECT_EQ(run.Failure.ErrorNumber, EIO);
        ASSERT_EQ(run.Output.size(), expected.DueAfter[at]);
        EXPECT_TRUE(std::equal(run.Output.begin(), run.Output.end(), expected.Output.begin()));
      }
    }
  }
}

TEST(OrderedPipeline, BitshufRefusalsEndAlikeOnEveryThreadCount) {
  const std::uint32_t key = 2718u;
  const Bytes cipher = testing_support::ExpectBitshufEncode(RandomBytes(2500000, 11u), key).Output;
  const std::size_t blocks = cipher.size() / BlockSize;
  struct Refusal {
    std::string Name;
    Bytes Input;
  };
  std::vector<Refusal> refusals;
  // A block of zeros holds no balance byte under any key.
  for (const std::size_t bad : {std::size_t{0}, std::size_t{1}, blocks / 2, blocks - 1}) {
    Bytes input = cipher;
    std::fill_n(input.begin() + static_cast<std::ptrdiff_t>(bad * BlockSize), BlockSize, 0);
    refusals.push_back({"zero block " + std::to_string(bad), input});
  }
  for (const std::size_t cut : {std::size_t{1}, std::size_t{511}, cipher.size() - 1}) {
    refusals.push_back({"cut to " + std::to_string(cut),
                        Bytes(cipher.begin(), cipher.begin() + static_cast<std::ptrdiff_t>(cut))});
  }
  {
    Bytes input(cipher.begin(), cipher.end() - 100);
    std::fill_n(input.begin() + static_cast<std::ptrdiff_t>((blocks - 3) * BlockSize), BlockSize,
                0);
    refusals.push_back({"zero block before a cut end", input});
  }
  for (const Refusal& refusal : refusals) {
    const Expected expected = testing_support::ExpectBitshufDecode(refusal.Input, key);
    ASSERT_FALSE(expected.Findings.empty());
    ASSERT_TRUE(expected.Findings.front().Fails);
    std::optional<Findings> findings; // those of the first run
    for (const unsigned threads : ThreadCounts) {
      frame::WorkerPool pool(threads);
      for (const auto& cuts : CutPatterns) {
        if (cuts == std::vector<std::size_t>{1} && refusal.Input.size() > 100000) {
          continue; // a read per byte: slow, and no other block ends
        }
        SCOPED_TRACE(refusal.Name + ", threads " + std::to_string(threads) + ", cut pattern of " +
                     std::to_string(cuts.size()));
        MemoryDevice device;
        device.Input = refusal.Input;
        device.Cuts = cuts;
        const LoopRun run = RunLoop({Program::Bitshuf, true}, key, device, pool);
        ExpectRun(run, expected);
        EXPECT_EQ(run.Failure.Findings, findings.value_or(run.Failure.Findings));
        findings = run.Failure.Findings;
      }
    }
  }
}

TEST(OrderedPipeline, BitshufWarningsComeAlikeOnEveryThreadCount) {
  // Under another key the blocks are not the encoder's, and a stream cut at
  // a block boundary ends with a full block: each is a warning, once, in
  // stream order, whatever the threads and cuts.
  const std::uint32_t key = 1618u;
  const Bytes cipher = testing_support::ExpectBitshufEncode(RandomBytes(1500000, 13u), key).Output;
  struct Input {
    const char* Name;
    Bytes Cipher;
    std::uint32_t Key;
  };
  const Input inputs[] = {
      {"whole", cipher, key},
      {"cut at a block boundary", Bytes(cipher.begin(), cipher.end() - BlockSize), key},
      {"another key", cipher, key + 1},
  };
  for (const Input& input : inputs) {
    const Expected expected = testing_support::ExpectBitshufDecode(input.Cipher, input.Key);
    std::optional<Findings> findings;
    for (const unsigned threads : ThreadCounts) {
      frame::WorkerPool pool(threads);
      for (const auto& cuts : {CutPatterns[0], CutPatterns[2], CutPatterns[4]}) {
        SCOPED_TRACE(std::string(input.Name) + ", threads " + std::to_string(threads) +
                     ", cut pattern of " + std::to_string(cuts.size()));
        MemoryDevice device;
        device.Input = input.Cipher;
        device.Cuts = cuts;
        const LoopRun run = RunLoop({Program::Bitshuf, true}, input.Key, device, pool);
        ExpectRun(run, expected);
        EXPECT_LE(run.Failure.Findings.size(), 1u);
        EXPECT_EQ(run.Failure.Findings, findings.value_or(run.Failure.Findings));
        findings = run.Failure.Findings;
      }
    }
    EXPECT_EQ(findings->empty(), std::string(input.Name) == "whole") << input.Name;
  }
}

TEST(WorkerPool, StagesWhoseBuffersCannotBeHadAreMadeForFewerWorkers) {
  struct Case {
    unsigned Asked;
    unsigned Fits; // the most workers whose buffers can be had
    unsigned Made; // the stages made for this many
  };
  for (const Case test : {Case{64, 64, 64}, Case{64, 20, 16}, Case{7, 2, 1}, Case{7, 0, 0}}) {
    SCOPED_TRACE(std::to_string(test.Asked) + " asked, " + std::to_string(test.Fits) + " fit");
    frame::WorkerPool pool(test.Asked, false);
    std::vector<unsigned> tried;
    const std::unique_ptr<unsigned> made = frame::MakeStagesWithin(pool, [&](unsigned threadCount) {
      tried.push_back(threadCount);
      if (threadCount > test.Fits) {
        throw std::bad_alloc();
      }
      return std::make_unique<unsigned>(threadCount);
    });
    EXPECT_EQ(*made, test.Made);
    EXPECT_EQ(tried.front(), test.Asked);
    EXPECT_TRUE(pool.IsStarted());
    EXPECT_LE(pool.CountThreads(), test.Made);
    std::atomic<int> done{0};
    pool.RunBatch(
        [&](std::size_t first, std::size_t last) { done += static_cast<int>(last - first); }, 100);
    EXPECT_EQ(done.load(), 100);
  }
  // Not even one thread's buffers: the failure reaches the caller.
  frame::WorkerPool pool(8, false);
  EXPECT_THROW(frame::MakeStagesWithin(
                   pool, [](unsigned) -> std::unique_ptr<unsigned> { throw std::bad_alloc(); }),
               std::bad_alloc);
}

TEST(WorkerPool, AskedForManyThreadsWorksWithThoseItGets) {
  frame::WorkerPool pool(frame::MaxThreadCount);
  constexpr std::size_t Items = 100000;
  std::vector<std::atomic<int>> done(Items);
  std::mutex lock;
  std::set<std::thread::id> ran; // the threads that worked on items
  pool.RunBatch(
      [&](std::size_t first, std::size_t last) {
        {
          const std::lock_guard<std::mutex> guard(lock);
          ran.insert(std::this_thread::get_id());
        }
        for (std::size_t i = first; i < last; ++i) {
          done[i].fetch_add(1);
        }
      },
      Items, 3);
  EXPECT_TRUE(std::all_of(done.begin(), done.end(), [](const auto& n) { return n.load() == 1; }));
  // The items ran on the threads that the pool counts, and with none inline.
  if (pool.CountThreads() > 0) {
    EXPECT_EQ(ran.count(std::this_thread::get_id()), 0u);
    EXPECT_LE(ran.size(), pool.CountThreads());
  } else {
    EXPECT_EQ(ran, std::set<std::thread::id>{std::this_thread::get_id()});
  }

  for (const LoopCase& loop : AllLoops) {
    SCOPED_TRACE(NameOf(loop));
    const Bytes input = InputFor(loop, RandomBytes(2000000, 12u), 99u);
    MemoryDevice device;
    device.Input = input;
    ExpectRun(RunLoop(loop, 99u, device, pool), Reference(loop, input, 99u));
  }
}

TEST(WorkerPool, AWaitForInputAlsoEndsWithTheBatch) {
  for (const unsigned threads : ThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    frame::WorkerPool pool(threads);
    std::mutex lock;
    std::condition_variable released;
    bool go = threads == 0; // inline work cannot be held back
    frame::BatchWork work;
    pool.StartBatch(
        work,
        [&](std::size_t, std::size_t) {
          std::unique_lock<std::mutex> guard(lock);
          released.wait(guard, [&go] { return go; });
        },
        3, 1);
    if (threads > 0) {
      // Held back: the wait gets a signal that is not raised, and its own
      // answer is the pool's.
      EXPECT_TRUE(pool.WaitBatchOr(work, [](const frame::platform::WakeSignal& wake) {
        EXPECT_FALSE(wake.Wait(0));
        return true;
      }));
      std::thread releaser([&] {
        const std::lock_guard<std::mutex> guard(lock);
        go = true;
        released.notify_all();
      });
      // Raised once the batch is done: a wait without end ends.
      EXPECT_FALSE(pool.WaitBatchOr(work, [](const frame::platform::WakeSignal& wake) {
        return !wake.Wait(frame::platform::WaitWithoutEnd);
      }));
      releaser.join();
      EXPECT_TRUE(pool.BatchDone(work));
    }
    // A batch that is done needs no wait at all.
    bool waited = false;
    EXPECT_FALSE(pool.WaitBatchOr(work, [&waited](const frame::platform::WakeSignal&) {
      waited = true;
      return true;
    }));
    EXPECT_FALSE(waited);
    pool.WaitBatch(work);
  }
}

TEST(WorkerPool, SerialTakesRunOneAtATimeInOrder) {
  constexpr std::size_t Batches = 40;
  constexpr std::size_t ItemsEach = 5;
  for (const unsigned threads : ThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    frame::WorkerPool pool(threads);
    // Plain values, not atomics: a take that overlapped or saw its
    // predecessor's stores late would show here, and under ThreadSanitizer.
    std::vector<std::size_t> order;
    std::size_t running = 0;
    std::size_t overlaps = 0;
    std::vector<frame::BatchWork> works(Batches);
    for (std::size_t batch = 0; batch < Batches; ++batch) {
      pool.StartBatch(
          works[batch],
          [&, batch](std::size_t first, std::size_t last) {
            overlaps += running++ > 0 ? 1u : 0u;
            for (std::size_t item = first; item < last; ++item) {
              order.push_back(batch * ItemsEach + item);
            }
            std::this_thread::yield();
            --running;
          },
          ItemsEach, 2, frame::BatchOrder::Serial);
    }
    for (frame::BatchWork& work : works) {
      pool.WaitBatch(work);
    }
    std::vector<std::size_t> expected(Batches * ItemsEach);
    for (std::size_t n = 0; n < expected.size(); ++n) {
      expected[n] = n;
    }
    EXPECT_EQ(order, expected);
    EXPECT_EQ(overlaps, 0u);
  }
}

} // namespace
