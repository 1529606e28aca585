#include "worker_pool.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>

namespace frame {

namespace {

// Address space kept free while the threads start: the last thread may take
// whatever a limit leaves, and the run still makes small allocations.
constexpr std::size_t ReserveSize = std::size_t{1} << 20;

} // namespace

WorkerPool::WorkerPool(unsigned threadCount, bool startNow) : Planned(threadCount) {
  if (startNow) {
    Start();
  }
}

void WorkerPool::LowerThreadCount(unsigned threadCount) {
  if (!Started) {
    Planned = std::min(Planned, threadCount);
  }
}

void WorkerPool::Start() {
  if (Started) {
    return;
  }
  Started = true;
  if (Planned == 0) {
    return;
  }
  try {
    // Not a byte of it is touched: only its room counts.
    const std::unique_ptr<std::uint8_t[]> reserve(new (std::nothrow) std::uint8_t[ReserveSize]);
    if (!reserve) {
      return; // no room for a thread's stack either: the work runs inline
    }
    Wake = std::make_unique<platform::WakeSignal>();
    if (!Wake->IsOpen()) {
      return; // no signal to end the stream thread's waits: the work runs inline
    }
    Threads.reserve(Planned);
    for (unsigned index = 0; index < Planned; ++index) {
      Threads.emplace_back([this] { RunWorker(); });
    }
  } catch (const std::system_error&) {
    // A process or memory limit: go on with the threads there are.
  } catch (const std::bad_alloc&) {
  }
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard<std::mutex> guard(Lock);
    Stopping = true;
  }
  WakeCondition.notify_all();
  for (std::thread& thread : Threads) {
    thread.join();
  }
}

bool WorkerPool::CanTake() const {
  return !Queue.empty() && !(Queue.front()->Order == BatchOrder::Serial && SerialBusy);
}

void WorkerPool::StartBatch(BatchWork& work, BatchJob job, std::size_t count,
                            std::size_t itemsPerTake, BatchOrder order) {
  Start();
  if (Threads.empty()) {
    work.Count = count;
    work.NextItem = count;
    work.DoneCount = count;
    work.Failed = false;
    if (count > 0) {
      job(0, count); // a failure to get memory reaches the caller
    }
    return;
  }
  bool wake = false;
  {
    const std::lock_guard<std::mutex> guard(Lock);
    work.Job = std::move(job);
    work.Count = count;
    work.ItemsPerTake = std::max<std::size_t>(itemsPerTake, 1);
    work.Order = order;
    work.NextItem = 0;
    work.DoneCount = 0;
    work.Failed = false;
    if (count == 0) {
      return;
    }
    Queue.push_back(&work);
    // A Serial batch behind a running one is taken by the thread that ends
    // that one: waking another would only put it back to sleep.
    wake = CanTake();
  }
  // One thread is woken here; each thread that finds more items than it
  // takes wakes the next, so this thread does not wake them all.
  if (wake) {
    WakeCondition.notify_one();
  }
}

void WorkerPool::WaitBatch(BatchWork& work) {
  std::unique_lock<std::mutex> guard(Lock);
  DoneCondition.wait(guard, [&work] { return work.DoneCount == work.Count; });
}

bool WorkerPool::BatchDone(BatchWork& work) {
  const std::lock_guard<std::mutex> guard(Lock);
  return work.DoneCount == work.Count;
}

bool WorkerPool::WaitBatchOr(BatchWork& work, const WakeableWait& wait) {
  {
    const std::lock_guard<std::mutex> guard(Lock);
    if (work.DoneCount == work.Count) {
      return false; // always so without threads, which have no signal
    }
    Watched = &work;
  }
  const bool ended = wait(*Wake);
  const std::lock_guard<std::mutex> guard(Lock);
  Watched = nullptr;
  if (WakeRaised) {
    // Under the lock, as the raise: no raise can come after this lowering.
    Wake->Lower();
    WakeRaised = false;
  }
  return ended;
}

void WorkerPool::RunBatch(BatchJob job, std::size_t count, std::size_t itemsPerTake) {
  BatchWork work;
  StartBatch(work, std::move(job), count, itemsPerTake);
  WaitBatch(work);
}

void WorkerPool::RunWorker() {
  // The lock is let go only for the job and for the wait: a thread that ends
  // a Serial take looks for the next one before any other thread can, so a
  // sequential kernel stays on one thread while its batches keep coming.
  std::unique_lock<std::mutex> guard(Lock);
  for (;;) {
    // Stopping waits for the queue to run empty, so every batch handed
    // over gets done.
    if (!CanTake()) {
      ++SleepingCount;
      WakeCondition.wait(guard, [this] { return CanTake() || (Stopping && Queue.empty()); });
      --SleepingCount;
      if (!CanTake()) {
        return;
      }
    }
    BatchWork* const work = Queue.front();
    const std::size_t first = work->NextItem;
    const std::size_t last = std::min(first + work->ItemsPerTake, work->Count);
    work->NextItem = last;
    if (last == work->Count) {
      Queue.pop_front();
    }
    SerialBusy = SerialBusy || work->Order == BatchOrder::Serial;
    const bool more = CanTake() && SleepingCount > 0;
    guard.unlock();
    if (more) {
      WakeCondition.notify_one();
    }
    bool failed = false;
    try {
      work->Job(first, last);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    // Each take ends with a yield: the stream thread, or a program on the
    // other side of a pipe, that has woken on a read or write then gets a
    // processor at once instead of after a worker's time slice. Through
    // pipes on every core this made the run half as fast again.
    std::this_thread::yield();
    guard.lock();
    if (work->Order == BatchOrder::Serial) {
      SerialBusy = false; // this thread takes the next Serial take itself
    }
    work->Failed = work->Failed || failed;
    work->DoneCount += last - first;
    if (work->DoneCount == work->Count) {
      DoneCondition.notify_all();
      if (Watched == work && !WakeRaised) {
        Wake->Raise();
        WakeRaised = true;
      }
    }
  }
}

} // namespace frame
