// The one stream loop of both programs: a cutter on the stream thread, a
// parallel stage on the workers, and an in-order writer. A cipher supplies
// the stages over a few batches in flight; the pipeline reads, hands
// batches to the workers and writes their output in order.
//
// Output goes out before the program could block on a read: when the next
// read would wait, every batch is finished and written first, so output
// follows slow input as promptly as a read-transform-write loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "standard_streams.h"
#include "worker_pool.h"

namespace frame {

// What a batch's output is, once it has been worked on.
struct BatchOutput {
  std::span<const std::uint8_t> Bytes;
  bool StopAfter = false; // the stage recorded a failure; nothing follows these bytes
};

// The stages of one stream loop, over batches 0..CountSlots()-1 that the
// stages own. Only WorkItems runs on a worker; everything else runs on the
// stream thread, and SealBatch and FinishBatch in stream order. Items are
// handed out in stream order, batch after batch.
class PipelineStages {
public:
  virtual ~PipelineStages() = default;

  virtual std::size_t CountSlots() const = 0;
  // Empties the batch for new input.
  virtual void ClearBatch(std::size_t slot) = 0;
  // Where the next read into the batch goes; empty when the batch is full.
  virtual std::span<std::uint8_t> InputRoom(std::size_t slot) = 0;
  // `count` bytes were read into the room.
  virtual void TakeInput(std::size_t slot, std::size_t count) = 0;
  // The batch is handed over: full, or the input would wait, or (`last`)
  // the input has ended. The sequential work of the stream happens here.
  // Returns the count of items for WorkItems, 0 for none.
  virtual std::size_t SealBatch(std::size_t slot, bool last) = 0;
  // Works on items first..last-1 of a sealed batch, on any thread.
  virtual void WorkItems(std::size_t slot, std::size_t first, std::size_t last) = 0;
  // Items a worker takes at once.
  virtual std::size_t ItemsPerTake() const { return 8; }
  // Whether each take must follow the one before, across batches: a
  // sequential kernel, which then runs on one worker at a time, in stream
  // order, and sees what the take before left.
  virtual bool WorksInStreamOrder() const { return false; }
  // The batch's output, after its work.
  virtual BatchOutput FinishBatch(std::size_t slot) = 0;
};

// Runs the loop to the end of input, a failed write, or a failure that a
// stage stops on. The pool may have no threads: the work then runs inline.
void RunPipeline(StreamContext& context, PipelineStages& stages, WorkerPool& pool);

// Builds a loop's stages, whose buffers are sized for a number of workers,
// before the pool's threads start: when the buffers cannot be had, for half
// as many workers, down to none, and then starts that many threads (which
// take what room is left, and may be fewer). Only the stages for no worker
// may fail, with std::bad_alloc; a pool started already is not lowered.
// `make` must leave nothing changed when it fails.
template <typename Make>
auto MakeStagesWithin(WorkerPool& pool, const Make& make) -> decltype(make(0u)) {
  for (;;) {
    try {
      auto stages = make(pool.CountThreads());
      pool.Start();
      return stages;
    } catch (const std::bad_alloc&) {
      if (pool.CountThreads() == 0 || pool.IsStarted()) {
        throw;
      }
      pool.LowerThreadCount(pool.CountThreads() / 2);
    }
  }
}

} // namespace frame
