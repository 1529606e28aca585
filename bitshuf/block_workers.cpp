#include "block_workers.h"

#include <algorithm>

namespace bitshuf {

namespace {

// Items one thread takes at a time: few enough to even out the threads,
// enough that the shared counter is seldom touched.
constexpr std::size_t ItemsPerTake = 8;

} // namespace

BlockWorkers::BlockWorkers(unsigned threadCount) {
  Threads.reserve(threadCount);
  for (unsigned index = 0; index < threadCount; ++index) {
    Threads.emplace_back([this] { RunWorker(); });
  }
}

BlockWorkers::~BlockWorkers() {
  {
    std::unique_lock<std::mutex> guard(Lock);
    Stopping = true;
  }
  WakeCondition.notify_all();
  for (std::thread& thread : Threads) {
    thread.join();
  }
}

void BlockWorkers::StartBatch(BatchWork& work, BatchJob job, std::size_t count) {
  {
    const std::lock_guard<std::mutex> guard(Lock);
    work.Job = std::move(job);
    work.Count = count;
    work.NextItem = 0;
    work.DoneCount = 0;
    if (count == 0) {
      return;
    }
    Queue.push_back(&work);
  }
  // One thread is woken here; each thread that finds more items than it
  // takes wakes the next, so this thread does not wake them all.
  WakeCondition.notify_one();
}

void BlockWorkers::WaitBatch(BatchWork& work) {
  std::unique_lock<std::mutex> guard(Lock);
  DoneCondition.wait(guard, [&work] { return work.DoneCount == work.Count; });
}

bool BlockWorkers::BatchDone(BatchWork& work) {
  const std::lock_guard<std::mutex> guard(Lock);
  return work.DoneCount == work.Count;
}

void BlockWorkers::RunWorker() {
  for (;;) {
    BatchWork* work = nullptr;
    std::size_t first = 0;
    std::size_t last = 0;
    bool more = false;
    {
      std::unique_lock<std::mutex> guard(Lock);
      // Stopping waits for the queue to run empty, so every batch handed
      // over gets done.
      ++SleepingCount;
      WakeCondition.wait(guard, [this] { return Stopping || !Queue.empty(); });
      --SleepingCount;
      if (Queue.empty()) {
        return;
      }
      work = Queue.front();
      first = work->NextItem;
      last = std::min(first + ItemsPerTake, work->Count);
      work->NextItem = last;
      if (last == work->Count) {
        Queue.pop_front();
      }
      more = !Queue.empty() && SleepingCount > 0;
    }
    if (more) {
      WakeCondition.notify_one();
    }
    work->Job(first, last);
    // Each take ends with a yield: the stream thread, or a program on the
    // other side of a pipe, that has woken on a read or write then gets a
    // processor at once instead of after a worker's time slice. Through
    // pipes on every core this made the run half as fast again.
    std::this_thread::yield();
    const std::lock_guard<std::mutex> guard(Lock);
    work->DoneCount += last - first;
    if (work->DoneCount == work->Count) {
      DoneCondition.notify_all();
    }
  }
}

} // namespace bitshuf
