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
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform.h"

namespace frame {

// Works on the items first..last-1 of a batch.
using BatchJob = std::function<void(std::size_t first, std::size_t last)>;

// How a batch's items run beside other items.
enum class BatchOrder {
  Parallel, // on whichever threads are free, at once
  // One take at a time, each after every earlier Serial take has ended, and
  // seeing what it left in memory: a sequential kernel on the pool's
  // threads. A thread that ends one takes the next itself when it is there.
  Serial,
};

// One batch handed to the workers: its items are taken a few at a time by
// whichever thread is free, so a thread that the system holds back delays
// no more than its few. The counts are guarded by the pool's lock.
struct BatchWork {
  BatchJob Job;
  std::size_t Count = 0;
  std::size_t ItemsPerTake = 1;
  BatchOrder Order = BatchOrder::Parallel;
  std::size_t NextItem = 0;
  std::size_t DoneCount = 0;
  bool Failed = false; // an item ran out of memory
};

// A wait that also ends when the pool raises the signal: true when it ended
// for its own reason.
using WakeableWait = std::function<bool(const platform::WakeSignal& wake)>;

class WorkerPool {
public:
  // Starts up to `threadCount` threads, now or (`startNow` false) at
  // Start(). A thread, or the signal that the stream thread waits on, that
  // the system refuses to create is no failure: the pool works with the
  // threads it has, and with none it works inline.
  explicit WorkerPool(unsigned threadCount, bool startNow = true);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Waits for every batch handed over, then ends the threads.
  ~WorkerPool();

  // The threads it has; before they start, the threads it is to start.
  unsigned CountThreads() const {
    return Started ? static_cast<unsigned>(Threads.size()) : Planned;
  }

  // Before the threads start: fewer of them, so that the memory a stream
  // needs for more workers can be had for fewer.
  void LowerThreadCount(unsigned threadCount);
  // Starts the threads, once; StartBatch starts them too.
  void Start();
  bool IsStarted() const { return Started; }

  // Hands the batch over and returns at once, or once it is done when the
  // pool has no threads. Batches are started in the order they are handed
  // over. `work` stays in place until waited for.
  void StartBatch(BatchWork& work, BatchJob job, std::size_t count, std::size_t itemsPerTake = 8,
                  BatchOrder order = BatchOrder::Parallel);
  // Returns once every item of the batch is done.
  void WaitBatch(BatchWork& work);
  // Whether every item of the batch is done, without waiting. A batch whose
  // item could not get memory is done, and Failed.
  bool BatchDone(BatchWork& work);
  // Runs `wait` with a signal that the pool raises once the batch is done,
  // so that one wait of the system's ends on either: `wait`'s answer, or
  // false at once when the batch is done already. The signal is lowered
  // again before this returns.
  bool WaitBatchOr(BatchWork& work, const WakeableWait& wait);

  // StartBatch and WaitBatch in one.
  void RunBatch(BatchJob job, std::size_t count, std::size_t itemsPerTake = 8);

private:
  void RunWorker();
  // Whether the first batch in the queue has items that may be taken now.
  bool CanTake() const;

  unsigned Planned = 0; // the threads to start
  bool Started = false;
  std::vector<std::thread> Threads;
  std::unique_ptr<platform::WakeSignal> Wake; // with threads only
  std::mutex Lock;
  std::condition_variable WakeCondition;
  std::condition_variable DoneCondition;
  std::deque<BatchWork*> Queue; // batches with items not yet taken
  unsigned SleepingCount = 0;   // threads waiting for a batch
  bool SerialBusy = false;      // a Serial take runs
  BatchWork* Watched = nullptr; // the batch whose end raises Wake
  bool WakeRaised = false;
  bool Stopping = false;
};

} // namespace frame
