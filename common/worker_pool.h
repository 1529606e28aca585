// A fixed set of threads that work on batches of items in memory while the
// stream thread reads and writes. With no threads, a batch is worked on
// inline when it is handed over, so one thread runs the same code as many.
// Workers never touch a stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace filter {

// Works on the items first..last-1 of a batch.
using BatchJob = std::function<void(std::size_t first, std::size_t last)>;

// One batch handed to the workers: its items are taken a few at a time by
// whichever thread is free, so a thread that the system holds back delays
// no more than its few. The counts are guarded by the pool's lock.
struct BatchWork {
  BatchJob Job;
  std::size_t Count = 0;
  std::size_t ItemsPerTake = 1;
  std::size_t NextItem = 0;
  std::size_t DoneCount = 0;
  bool Failed = false; // an item ran out of memory
};

class WorkerPool {
public:
  // Starts up to `threadCount` threads. A thread that the system refuses to
  // create is no failure: the pool works with those it has, and with none
  // it works inline.
  explicit WorkerPool(unsigned threadCount);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Waits for every batch handed over, then ends the threads.
  ~WorkerPool();

  unsigned CountThreads() const { return static_cast<unsigned>(Threads.size()); }

  // Hands the batch over and returns at once, or once it is done when the
  // pool has no threads. Batches are started in the order they are handed
  // over. `work` stays in place until waited for.
  void StartBatch(BatchWork& work, BatchJob job, std::size_t count, std::size_t itemsPerTake = 8);
  // Returns once every item of the batch is done.
  void WaitBatch(BatchWork& work);
  // Whether every item of the batch is done, without waiting. A batch whose
  // item could not get memory is done, and Failed.
  bool BatchDone(BatchWork& work);

  // StartBatch and WaitBatch in one.
  void RunBatch(BatchJob job, std::size_t count, std::size_t itemsPerTake = 8);

private:
  void RunWorker();

  std::vector<std::thread> Threads;
  std::mutex Lock;
  std::condition_variable WakeCondition;
  std::condition_variable DoneCondition;
  std::deque<BatchWork*> Queue; // batches with items not yet taken
  unsigned SleepingCount = 0;   // threads waiting for a batch
  bool Stopping = false;
};

} // namespace filter
