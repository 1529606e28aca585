// A fixed set of threads that permute batches of blocks in memory while the
// stream loop reads and writes. Workers never touch a stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bitshuf {

// Works on the items first..last-1 of a batch.
using BatchJob = std::function<void(std::size_t first, std::size_t last)>;

// One batch handed to the workers: its items are taken a few at a time by
// whichever thread is free, so a thread that the system holds back delays
// no more than its few. The counts are guarded by the workers' lock.
struct BatchWork {
  BatchJob Job;
  std::size_t Count = 0;
  std::size_t NextItem = 0;
  std::size_t DoneCount = 0;
};

class BlockWorkers {
public:
  explicit BlockWorkers(unsigned threadCount);
  BlockWorkers(const BlockWorkers&) = delete;
  BlockWorkers& operator=(const BlockWorkers&) = delete;
  // Waits for every batch handed over, then ends the threads.
  ~BlockWorkers();

  // Hands the batch over and returns at once; batches are worked on in the
  // order they are handed over. `work` stays in place until waited for.
  void StartBatch(BatchWork& work, BatchJob job, std::size_t count);
  // Returns once every item of the batch is done.
  void WaitBatch(BatchWork& work);
  // Whether every item of the batch is done, without waiting.
  bool BatchDone(BatchWork& work);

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

} // namespace bitshuf
