#include "bytesub_streams.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "frame/ordered_pipeline.h"
#include "frame/page_buffer.h"
#include "lib/bytesub/bytesub.h"

namespace bytesub {

namespace {

// Batches in flight: while the workers work on the newer ones the stream
// thread reads the next and writes the oldest.
constexpr std::size_t BatchDepth = 4;

// Enciphering: a chunk is one worker's item. Long enough that its 256
// lookups of table composition do not count, short enough to spread a
// batch over every worker.
constexpr std::size_t ChunkSize = std::size_t{32} * 1024;
constexpr std::size_t MinBatchChunks = 2;
constexpr std::size_t MaxBatchChunks = 32; // 1 MiB per batch at most

// Deciphering: one batch is one step of the sequential kernel. On its own
// worker a batch must outlast the hand-over; inline, a small one stays in
// the processor's caches from its read to its write.
constexpr std::size_t DecodeBatchSize = std::size_t{512} * 1024;
constexpr std::size_t InlineDecodeBatchSize = std::size_t{64} * 1024;

using Table = std::array<std::uint8_t, 256>;

// Enciphering on the workers. Each chunk is enciphered from the identity
// table with its own draws; its final table is then ready. The real tables
// are composed in stream order by whichever worker finds the next chunk
// ready, under a lock and without waiting: it composes every chunk that is
// ready in turn and maps those chunks' bytes through their real tables.
class EncodeStages final : public frame::PipelineStages {
public:
  // The buffers come first: when they cannot be had, the key stream is
  // left as it was, for stages of fewer workers.
  EncodeStages(keys::KeyStream& keyStream, unsigned threadCount) : Direct(threadCount == 0) {
    const std::size_t chunksPerBatch =
        std::clamp<std::size_t>(2 * std::size_t{threadCount}, MinBatchChunks, MaxBatchChunks);
    Batches.resize(CountSlots());
    for (Batch& batch : Batches) {
      batch.Bytes = frame::PageBuffer(chunksPerBatch * ChunkSize);
      batch.Seeds.resize(chunksPerBatch);
      batch.Relative.resize(chunksPerBatch);
      batch.Start.resize(chunksPerBatch);
      batch.Ready.resize(chunksPerBatch);
    }
    // Every chunk that the pipeline can hold in flight: a turn's place is
    // not taken again before its batch is written, after its mapping.
    Places.resize(Batches.size() * chunksPerBatch);
    SubstCipher cipher;
    BuildSubstTable(cipher, keyStream);
    RealTable = cipher.SubstTable;
    Seed = keyStream.KeySeed;
  }

  std::size_t CountSlots() const override { return BatchDepth; }
  std::size_t ItemsPerTake() const override { return 1; }

  void ClearBatch(std::size_t slot) override { Batches[slot].Filled = 0; }

  std::span<std::uint8_t> InputRoom(std::size_t slot) override {
    Batch& batch = Batches[slot];
    return batch.Bytes.Span().subspan(batch.Filled);
  }

  void TakeInput(std::size_t slot, std::size_t count) override { Batches[slot].Filled += count; }

  // Each chunk's draws start where the chunk before left the stream.
  std::size_t SealBatch(std::size_t slot, bool /*last*/) override {
    Batch& batch = Batches[slot];
    batch.Chunks = (batch.Filled + ChunkSize - 1) / ChunkSize;
    const std::lock_guard<std::mutex> guard(ComposeLock);
    batch.MappedCount = 0;
    for (std::size_t k = 0; k < batch.Chunks; ++k) {
      batch.Seeds[k] = Seed;
      batch.Ready[k] = false;
      Places[IssuedTurns++ % Places.size()] = {slot, k};
      Seed = keys::ComposeSteps(ChunkLength(batch, k)).Apply(Seed);
    }
    return batch.Chunks;
  }

  void WorkItems(std::size_t slot, std::size_t first, std::size_t last) override {
    Batch& batch = Batches[slot];
    for (std::size_t k = first; k < last; ++k) {
      if (Direct) {
        EncodeDirect(batch, k);
        continue;
      }
      SubstCipher relative;
      for (unsigned x = 0; x < 256; ++x) {
        relative.SubstTable[x] = static_cast<std::uint8_t>(x);
      }
      keys::KeyStream chunkStream{batch.Seeds[k]};
      EncodeBytes(relative, chunkStream, batch.Bytes.data() + k * ChunkSize, ChunkLength(batch, k));
      ComposeReady(batch, k, relative.SubstTable);
    }
  }

  // Once every chunk of the batch has gone through its real table.
  frame::BatchOutput FinishBatch(std::size_t slot) override {
    Batch& batch = Batches[slot];
    std::unique_lock<std::mutex> guard(ComposeLock);
    MappedCondition.wait(guard, [&batch] { return batch.MappedCount == batch.Chunks; });
    return {batch.Bytes.Span().first(batch.Filled), false};
  }

private:
  struct Place {
    std::size_t Slot = 0;
    std::size_t Chunk = 0;
  };

  struct Batch {
    frame::PageBuffer Bytes; // plain, then relative, then enciphered
    std::size_t Filled = 0;
    std::size_t Chunks = 0;
    std::vector<std::uint32_t> Seeds; // the generator state each chunk starts from
    // Guarded by ComposeLock:
    std::vector<Table> Relative; // each chunk's final table from the identity
    std::vector<Table> Start;    // each chunk's real table at its start
    std::vector<bool> Ready;     // its relative bytes and final table are done
    std::size_t MappedCount = 0; // chunks through their real tables
  };

  static std::size_t ChunkLength(const Batch& batch, std::size_t k) {
    return std::min(ChunkSize, batch.Filled - k * ChunkSize);
  }

  // Marks the chunk ready and composes, in stream order, every chunk that
  // now can be: each gets its real start table and is mapped here.
  void ComposeReady(Batch& batch, std::size_t k, const Table& relative) {
    // The turns composed here, firstClaim..endClaim-1: their places stay
    // until they are mapped, so they are read again without the lock.
    std::uint64_t firstClaim = 0;
    std::uint64_t endClaim = 0;
    {
      const std::lock_guard<std::mutex> guard(ComposeLock);
      batch.Relative[k] = relative;
      batch.Ready[k] = true;
      firstClaim = ComposedTurns;
      while (ComposedTurns < IssuedTurns) {
        const Place place = Places[ComposedTurns % Places.size()];
        Batch& owner = Batches[place.Slot];
        if (!owner.Ready[place.Chunk]) {
          break;
        }
        const Table& step = owner.Relative[place.Chunk];
        owner.Start[place.Chunk] = RealTable;
        const Table& start = owner.Start[place.Chunk];
        for (unsigned x = 0; x < 256; ++x) {
          RealTable[x] = start[step[x]];
        }
        ++ComposedTurns;
      }
      endClaim = ComposedTurns;
    }
    for (std::uint64_t turn = firstClaim; turn < endClaim; ++turn) {
      const Place place = Places[turn % Places.size()];
      Batch& owner = Batches[place.Slot];
      MapBytes(owner.Start[place.Chunk], owner.Bytes.data() + place.Chunk * ChunkSize,
               ChunkLength(owner, place.Chunk));
    }
    if (endClaim > firstClaim) {
      {
        const std::lock_guard<std::mutex> guard(ComposeLock);
        for (std::uint64_t turn = firstClaim; turn < endClaim; ++turn) {
          ++Batches[Places[turn % Places.size()].Slot].MappedCount;
        }
      }
      MappedCondition.notify_all();
    }
  }

  // With no workers the chunks come one after another on this thread, so
  // the real table is at hand: one pass instead of the relative bytes and
  // their mapping. The same bytes either way.
  void EncodeDirect(Batch& batch, std::size_t k) {
    SubstCipher real;
    real.SubstTable = RealTable;
    keys::KeyStream chunkStream{batch.Seeds[k]};
    EncodeBytes(real, chunkStream, batch.Bytes.data() + k * ChunkSize, ChunkLength(batch, k));
    RealTable = real.SubstTable;
    const std::lock_guard<std::mutex> guard(ComposeLock);
    ++batch.MappedCount;
  }

  const bool Direct;      // no workers: every chunk in stream order, here
  std::uint32_t Seed = 0; // the generator state after every chunk sealed
  std::mutex ComposeLock;
  std::condition_variable MappedCondition;
  // Guarded by ComposeLock:
  std::vector<Place> Places;       // where the chunk of each turn in flight is
  std::uint64_t IssuedTurns = 0;   // chunks sealed so far
  std::uint64_t ComposedTurns = 0; // chunks whose real start table is known
  Table RealTable{};               // at the start of the chunk of turn ComposedTurns
  std::vector<Batch> Batches;      // one per slot
};

// One batch is one item, deciphered in stream order beside the stream
// thread's reads and writes: on one worker at a time, the one that ended
// the batch before when the next is there already.
class DecodeStages final : public frame::PipelineStages {
public:
  // The buffers come first, as in EncodeStages.
  DecodeStages(keys::KeyStream& keyStream, unsigned threadCount) : Stream(keyStream) {
    for (Batch& batch : Batches) {
      batch.Bytes = frame::PageBuffer(threadCount > 0 ? DecodeBatchSize : InlineDecodeBatchSize);
    }
    BuildInverseTable(Cipher, Stream);
  }

  std::size_t CountSlots() const override { return BatchDepth; }
  bool WorksInStreamOrder() const override { return true; }

  void ClearBatch(std::size_t slot) override { Batches[slot].Filled = 0; }

  std::span<std::uint8_t> InputRoom(std::size_t slot) override {
    Batch& batch = Batches[slot];
    return batch.Bytes.Span().subspan(batch.Filled);
  }

  void TakeInput(std::size_t slot, std::size_t count) override { Batches[slot].Filled += count; }

  std::size_t SealBatch(std::size_t slot, bool /*last*/) override {
    return Batches[slot].Filled > 0 ? 1 : 0;
  }

  void WorkItems(std::size_t slot, std::size_t /*first*/, std::size_t /*last*/) override {
    Batch& batch = Batches[slot];
    DecodeBytes(Cipher, Stream, batch.Bytes.data(), batch.Filled);
  }

  frame::BatchOutput FinishBatch(std::size_t slot) override {
    const Batch& batch = Batches[slot];
    return {batch.Bytes.Span().first(batch.Filled), false};
  }

private:
  struct Batch {
    frame::PageBuffer Bytes;
    std::size_t Filled = 0;
  };

  // Touched by one take at a time, in stream order.
  keys::KeyStream& Stream;
  SubstCipher Cipher;
  std::array<Batch, BatchDepth> Batches;
};

} // namespace

void SubstEncodeStream(frame::StreamContext& context, keys::KeyStream& keyStream,
                       frame::WorkerPool& pool) {
  // On the heap, as every buffer: the stack stays small.
  const auto stages = frame::MakeStagesWithin(pool, [&](unsigned threadCount) {
    return std::make_unique<EncodeStages>(keyStream, threadCount);
  });
  frame::RunPipeline(context, *stages, pool);
}

// With no workers the kernel runs inline.
void SubstDecodeStream(frame::StreamContext& context, keys::KeyStream& keyStream,
                       frame::WorkerPool& pool) {
  // On the heap, as every buffer: the stack stays small.
  const auto stages = frame::MakeStagesWithin(pool, [&](unsigned threadCount) {
    return std::make_unique<DecodeStages>(keyStream, threadCount);
  });
  frame::RunPipeline(context, *stages, pool);
}

frame::FilterProgram MakeBytesubProgram() {
  return {"bytesub",
          frame::BytesubKeyVariable,
          frame::BytesubThreadVariable,
          {SubstEncodeStream, SubstDecodeStream},
          "The output is exactly as long as the input.",
          ".bsb"};
}

} // namespace bytesub
