#include "ordered_pipeline.h"

#include <algorithm>

namespace filter {

namespace {

class OrderedPipeline {
public:
  OrderedPipeline(StreamContext& context, PipelineStages& stages, WorkerPool& pool)
      : Context(context), Stages(stages), Pool(pool), Slots(stages.CountSlots()) {}

  void Run() {
    std::size_t current = 0;
    Stages.ClearBatch(current);
    bool filled = false; // the current batch holds input
    for (;;) {
      if (!WriteOldest(false)) {
        return;
      }
      if (InFlight > 0 || filled) {
        if (ReadWouldWait(Context.InStream)) {
          if (filled) {
            Handover(current, false);
            if (!AcquireSlot(current)) {
              return;
            }
            filled = false;
          }
          if (!Drain()) {
            return;
          }
        }
      }
      const std::span<std::uint8_t> room = Stages.InputRoom(current);
      if (room.empty()) {
        Handover(current, false);
        if (!AcquireSlot(current)) {
          return;
        }
        filled = false;
        continue;
      }
      const std::size_t n =
          ReadBlock(Context.InStream, room.data(), std::min(room.size(), IoBlockSize));
      if (n == 0) {
        break; // the end, or a failed read that the frame reports
      }
      Stages.TakeInput(current, n);
      filled = true;
    }
    Handover(current, true);
    Drain();
  }

  ~OrderedPipeline() {
    // A run that stopped early still waits for the work handed over, which
    // uses the stages' batches.
    while (InFlight > 0) {
      Pool.WaitBatch(Slots[Oldest].Work);
      Oldest = (Oldest + 1) % Slots.size();
      --InFlight;
    }
  }

  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;

private:
  struct SlotState {
    BatchWork Work;
    bool Finished = false; // Output is the batch's
    BatchOutput Output;
    std::size_t Written = 0;
    std::size_t Sequence = 0;
  };

  void Handover(std::size_t slot, bool last) {
    SlotState& state = Slots[slot];
    state.Finished = false;
    state.Output = {};
    state.Written = 0;
    state.Sequence = NextSequence++;
    ++InFlight;
    const std::size_t items = Stages.SealBatch(slot, last);
    if (Stages.WorkInOrder()) {
      const std::size_t sequence = state.Sequence;
      // One take of every item, even of none: the batches after this one
      // wait for its turn to pass.
      Pool.StartBatch(
          state.Work,
          [this, slot, sequence, items](std::size_t, std::size_t) {
            WorkAfterPredecessor(slot, sequence, items);
          },
          1, 1);
    } else {
      Pool.StartBatch(
          state.Work,
          [this, slot](std::size_t first, std::size_t lastItem) {
            Stages.WorkItems(slot, first, lastItem);
          },
          items, Stages.ItemsPerTake());
    }
  }

  // The work of batch number `sequence`, once every batch before it is done.
  void WorkAfterPredecessor(std::size_t slot, std::size_t sequence, std::size_t items) {
    {
      std::unique_lock<std::mutex> guard(OrderLock);
      OrderCondition.wait(guard, [this, sequence] { return OrderedDone == sequence; });
    }
    if (items > 0) {
      Stages.WorkItems(slot, 0, items);
    }
    {
      const std::lock_guard<std::mutex> guard(OrderLock);
      OrderedDone = sequence + 1;
    }
    OrderCondition.notify_all();
  }

  // Makes the slot after the newest free, writing the oldest batch first
  // when every slot is in flight. False when the run must stop.
  bool AcquireSlot(std::size_t& slot) {
    while (InFlight == Slots.size()) {
      if (!WriteOldest(true)) {
        return false;
      }
    }
    slot = (Oldest + InFlight) % Slots.size();
    Stages.ClearBatch(slot);
    return true;
  }

  bool Drain() {
    while (InFlight > 0) {
      if (!WriteOldest(true)) {
        return false;
      }
    }
    return true;
  }

  // Writes the oldest batch: all of it when `wait`, else one piece if its
  // work is done. Pieces between reads keep the pipes on both sides moving.
  bool WriteOldest(bool wait) {
    if (InFlight == 0) {
      return true;
    }
    SlotState& state = Slots[Oldest];
    if (!state.Finished) {
      if (!wait && !Pool.BatchDone(state.Work)) {
        return true;
      }
      Pool.WaitBatch(state.Work);
      state.Output = Stages.FinishBatch(Oldest);
      state.Finished = true;
    }
    const std::span<const std::uint8_t> bytes = state.Output.Bytes;
    do {
      const std::size_t piece = std::min(IoBlockSize, bytes.size() - state.Written);
      if (WriteBlock(Context.OutStream, bytes.data() + state.Written, piece) != piece) {
        return false;
      }
      state.Written += piece;
    } while (wait && state.Written < bytes.size());
    if (state.Written < bytes.size()) {
      return true;
    }
    Oldest = (Oldest + 1) % Slots.size();
    --InFlight;
    return !state.Output.StopAfter;
  }

  StreamContext& Context;
  PipelineStages& Stages;
  WorkerPool& Pool;
  std::vector<SlotState> Slots;
  std::size_t Oldest = 0;
  std::size_t InFlight = 0;
  std::size_t NextSequence = 0;
  std::mutex OrderLock;
  std::condition_variable OrderCondition;
  std::size_t OrderedDone = 0; // batches worked on, in order
};

} // namespace

void RunPipeline(StreamContext& context, PipelineStages& stages, WorkerPool& pool) {
  OrderedPipeline pipeline(context, stages, pool);
  pipeline.Run();
}

} // namespace filter
