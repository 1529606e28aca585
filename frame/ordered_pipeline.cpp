#include "ordered_pipeline.h"

#include <algorithm>

namespace frame {

namespace {

class OrderedPipeline {
public:
  OrderedPipeline(StreamContext& context, PipelineStages& stages, WorkerPool& pool)
      : Context(context), Stages(stages), Pool(pool), Slots(stages.CountSlots()) {}

  void Run() {
    Stages.ClearBatch(Current);
    for (;;) {
      if (!WriteOldest(false) || !WriteBeforeWaiting()) {
        return;
      }
      const std::span<std::uint8_t> room = Stages.InputRoom(Current);
      if (room.empty()) {
        if (!HandOverCurrent()) {
          return;
        }
        continue;
      }
      const std::size_t n =
          ReadBlock(Context.InStream, room.data(), std::min(room.size(), IoBlockSize));
      if (n == 0) {
        break; // the end, or a failed read that the frame reports
      }
      Stages.TakeInput(Current, n);
      Filled = true;
    }
    Handover(Current, true);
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
  };

  void Handover(std::size_t slot, bool last) {
    SlotState& state = Slots[slot];
    state.Finished = false;
    state.Output = {};
    state.Written = 0;
    ++InFlight;
    const std::size_t items = Stages.SealBatch(slot, last);
    Pool.StartBatch(
        state.Work,
        [this, slot](std::size_t first, std::size_t lastItem) {
          Stages.WorkItems(slot, first, lastItem);
        },
        items, Stages.ItemsPerTake(),
        Stages.WorksInStreamOrder() ? BatchOrder::Serial : BatchOrder::Parallel);
  }

  // Before a read that would wait: while no input comes, everything is
  // finished and written, the batch being filled included, so that output
  // follows slow input promptly. Input that arrives meanwhile is read at
  // once, and the batches go on filling. False when the run must stop.
  bool WriteBeforeWaiting() {
    if (InFlight == 0 && !Filled) {
      return true; // nothing to write: the read may wait
    }
    while (!WaitForInput(Context.InStream, 0)) {
      if (InFlight == 0) {
        if (!Filled) {
          return true; // all written: the read may wait
        }
        if (!HandOverCurrent()) {
          return false;
        }
        continue;
      }
      // The workers are busy: one wait, for input or for the oldest batch,
      // whichever comes first.
      if (Pool.WaitBatchOr(Slots[Oldest].Work, [this](const platform::WakeSignal& wake) {
            return WaitForInput(Context.InStream, platform::WaitWithoutEnd, &wake);
          })) {
        break;
      }
      if (Pool.BatchDone(Slots[Oldest].Work) && !WriteOldest(true)) {
        return false;
      }
    }
    return true;
  }

  // Hands the batch being filled over and makes the next one current.
  bool HandOverCurrent() {
    Handover(Current, false);
    Filled = false;
    return AcquireSlot(Current);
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
      if (state.Work.Failed) {
        Context.Failure.Record(FailureKind::Memory);
        return false;
      }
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
  std::size_t Current = 0; // the batch being filled
  bool Filled = false;     // it holds input
};

} // namespace

void RunPipeline(StreamContext& context, PipelineStages& stages, WorkerPool& pool) {
  OrderedPipeline pipeline(context, stages, pool);
  pipeline.Run();
}

} // namespace frame
