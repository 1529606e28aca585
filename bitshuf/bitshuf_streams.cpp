#include "bitshuf_streams.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block_check.h"
#include "block_decoder.h"
#include "block_encoder.h"
#include "block_kernels.h"
#include "ordered_pipeline.h"

namespace bitshuf {

using filter::BlockSize;

namespace {

// Batches in flight: while the workers permute the newer ones the stream
// thread reads and cuts the next and writes the oldest.
constexpr std::size_t BatchDepth = 4;

// Input bytes per batch: enough per worker that a batch outlasts the
// hand-over, and bounded, so that memory stays fixed for any thread count.
constexpr std::size_t InputPerThread = std::size_t{32} * 1024;
constexpr std::size_t MinBatchInput = std::size_t{64} * 1024;
constexpr std::size_t MaxBatchInput = std::size_t{1024} * 1024;

std::size_t BatchInput(unsigned threadCount) {
  return std::clamp<std::size_t>(threadCount * InputPerThread, MinBatchInput, MaxBatchInput);
}

// The generator map from one block's first state to the next one's.
constexpr filter::KeyStep BlockStep = filter::ComposeSteps(BlockBits);

// Every count-closed block holds at least 255 input bytes, at most 509 are
// carried over from the batch before, and a last block may follow.
constexpr std::size_t MaxBlocksFor(std::size_t input) { return (input + 509) / 255 + 1; }

class EncodeStages final : public filter::PipelineStages {
public:
  EncodeStages(filter::StreamContext& context, std::uint32_t seed, unsigned threadCount)
      : Context(context), Seed(seed), ReadBuffer(filter::IoBlockSize) {
    const std::size_t blocks = MaxBlocksFor(BatchInput(threadCount));
    for (Batch& batch : Batches) {
      batch.Blocks.resize(blocks * BlockSize);
      batch.Seeds.resize(blocks);
    }
    ResetBlock(State);
  }

  std::uint32_t NextSeed() const { return Seed; }

  std::size_t CountSlots() const override { return BatchDepth; }

  void ClearBatch(std::size_t slot) override { Batches[slot].Count = 0; }

  // Each read is cut at once, between the reads, so that the stream thread
  // never stops reading and writing for a whole batch's cut. The batch is
  // full when the blocks of one more read might not fit.
  std::span<std::uint8_t> InputRoom(std::size_t slot) override {
    const Batch& batch = Batches[slot];
    if (batch.Count + MaxBlocksFor(ReadBuffer.size()) > batch.Seeds.size()) {
      return {};
    }
    return ReadBuffer;
  }

  // Cuts the bytes read into plain blocks, in stream order; the block in
  // progress carries over in State.
  void TakeInput(std::size_t slot, std::size_t count) override {
    Batch& batch = Batches[slot];
    for (std::size_t at = 0; at < count;) {
      const BlockCut cut = CompleteBytes(State, ReadBuffer.data() + at, count - at);
      at += cut.Used;
      if (cut.Closed) {
        AddBlock(batch);
      }
    }
  }

  std::size_t SealBatch(std::size_t slot, bool last) override {
    Batch& batch = Batches[slot];
    // After a failed read the stream stays recognisably cut short: a closing
    // block would make a prefix look like the whole.
    if (last && State.BlockPos > 0 && Context.Failure.Kind != filter::FailureKind::Read) {
      CompleteLastBlock(State);
      AddBlock(batch);
    }
    return batch.Count;
  }

  void WorkItems(std::size_t slot, std::size_t first, std::size_t last) override {
    Batch& batch = Batches[slot];
    for (std::size_t k = first; k < last; ++k) {
      filter::KeyStream blockStream{batch.Seeds[k]};
      ShuffleBlockFast(batch.Blocks.data() + k * BlockSize, blockStream);
    }
  }

  filter::BatchOutput FinishBatch(std::size_t slot) override {
    const Batch& batch = Batches[slot];
    return {std::span(batch.Blocks).first(batch.Count * BlockSize), false};
  }

private:
  struct Batch {
    std::vector<std::uint8_t> Blocks; // plain, then permuted in place
    std::vector<std::uint32_t> Seeds; // the generator state each block starts from
    std::size_t Count = 0;
  };

  void AddBlock(Batch& batch) {
    std::memcpy(batch.Blocks.data() + batch.Count * BlockSize, State.BlockBuffer.data(), BlockSize);
    batch.Seeds[batch.Count++] = Seed;
    Seed = BlockStep.Apply(Seed);
  }

  filter::StreamContext& Context;
  std::uint32_t Seed;
  std::vector<std::uint8_t> ReadBuffer; // cut as soon as it is read
  EncoderState State;
  std::array<Batch, BatchDepth> Batches;
};

class DecodeStages final : public filter::PipelineStages {
public:
  DecodeStages(filter::StreamContext& context, std::uint32_t seed, unsigned threadCount)
      : Context(context), Seed(seed) {
    const std::size_t blocks = BatchInput(threadCount) / BlockSize;
    for (Batch& batch : Batches) {
      batch.Blocks.resize(blocks * BlockSize);
      batch.Seeds.resize(blocks);
      batch.Lengths.resize(blocks);
      batch.Kinds.resize(blocks);
    }
  }

  std::uint32_t NextSeed() const { return Seed; }

  std::size_t CountSlots() const override { return BatchDepth; }

  // A new batch starts with the unfinished block that the one before ended
  // with.
  void ClearBatch(std::size_t slot) override {
    Batch& batch = Batches[slot];
    std::memcpy(batch.Blocks.data(), Carry.data(), CarryCount);
    batch.Filled = CarryCount;
    batch.Count = 0;
    batch.Truncated = false;
    batch.Last = false;
    CarryCount = 0;
  }

  std::span<std::uint8_t> InputRoom(std::size_t slot) override {
    Batch& batch = Batches[slot];
    return std::span(batch.Blocks).subspan(batch.Filled);
  }

  void TakeInput(std::size_t slot, std::size_t count) override { Batches[slot].Filled += count; }

  std::size_t SealBatch(std::size_t slot, bool last) override {
    Batch& batch = Batches[slot];
    batch.Count = batch.Filled / BlockSize;
    CarryCount = batch.Filled - batch.Count * BlockSize;
    std::memcpy(Carry.data(), batch.Blocks.data() + batch.Count * BlockSize, CarryCount);
    batch.Truncated = last && CarryCount > 0;
    batch.Last = last;
    for (std::size_t k = 0; k < batch.Count; ++k) {
      batch.Seeds[k] = Seed;
      Seed = BlockStep.Apply(Seed);
    }
    return batch.Count;
  }

  void WorkItems(std::size_t slot, std::size_t first, std::size_t last) override {
    Batch& batch = Batches[slot];
    for (std::size_t k = first; k < last; ++k) {
      filter::KeyStream blockStream{batch.Seeds[k]};
      const std::optional<std::size_t> length =
          DecodeBlockFast(batch.Blocks.data() + k * BlockSize, blockStream);
      batch.Lengths[k] = length ? static_cast<int>(*length) : -1;
      // Every block an encoder writes is exactly the plain block it builds
      // from the data the block holds; under a wrong key a block rarely is.
      batch.Kinds[k] =
          length ? CheckPlainBlock(batch.Blocks.data() + k * BlockSize).Kind : BlockKind::Foreign;
    }
  }

  // Gathers the blocks' data at the front, up to a block that holds no
  // balance byte; the run stops after the data before it.
  filter::BatchOutput FinishBatch(std::size_t slot) override {
    Batch& batch = Batches[slot];
    std::size_t outCount = 0;
    for (std::size_t k = 0; k < batch.Count; ++k) {
      if (batch.Lengths[k] < 0) {
        Context.Failure.Record(UndecipherableBlockFailure);
        return {std::span(batch.Blocks).first(outCount), true};
      }
      ++BlockNumber;
      NoteBlockKind(batch.Kinds[k]);
      const auto length = static_cast<std::size_t>(batch.Lengths[k]);
      std::memmove(batch.Blocks.data() + outCount, batch.Blocks.data() + k * BlockSize, length);
      outCount += length;
    }
    if (batch.Truncated) {
      Context.Failure.Record(TruncatedBlockFailure);
    } else if (batch.Last && LastKind == BlockKind::CountClosed) {
      // Every cut at a block boundary leaves a count-closed block at the
      // end; so does a whole stream, for a few plain streams in a thousand.
      Context.Warn("warning: the input ends with a full block: it may have been cut short at a "
                   "512-byte boundary (a complete stream ends so only rarely)");
    }
    return {std::span(batch.Blocks).first(outCount), batch.Truncated};
  }

private:
  // In stream order: the first block that no encoder writes gets one
  // warning in a run.
  void NoteBlockKind(BlockKind kind) {
    LastKind = kind;
    if (kind == BlockKind::Foreign && !WarnedForeign) {
      WarnedForeign = true;
      Context.Warn("warning: block " + std::to_string(BlockNumber) +
                   " is not one that bitshuf writes: the key is probably wrong, or the data "
                   "damaged");
    }
  }

  struct Batch {
    std::vector<std::uint8_t> Blocks; // enciphered, then deciphered in place
    std::size_t Filled = 0;
    std::vector<std::uint32_t> Seeds;
    std::vector<int> Lengths; // data bytes of each block, -1 if it holds no balance byte
    std::vector<BlockKind> Kinds;
    std::size_t Count = 0;
    bool Truncated = false; // the input ended inside the block after these
    bool Last = false;      // the input ended with this batch
  };

  filter::StreamContext& Context;
  std::uint32_t Seed;
  std::array<std::uint8_t, BlockSize> Carry{};
  std::size_t CarryCount = 0;
  std::array<Batch, BatchDepth> Batches;
  std::uint64_t BlockNumber = 0; // blocks deciphered, counted from 1
  BlockKind LastKind = BlockKind::Last;
  bool WarnedForeign = false;
};

} // namespace

void BlockEncodeStream(filter::StreamContext& context, filter::KeyStream& keyStream,
                       filter::WorkerPool& pool) {
  // On the heap, as every buffer: the stack stays small.
  const auto stages =
      std::make_unique<EncodeStages>(context, keyStream.KeySeed, pool.CountThreads());
  filter::RunPipeline(context, *stages, pool);
  keyStream.KeySeed = stages->NextSeed();
}

void BlockDecodeStream(filter::StreamContext& context, filter::KeyStream& keyStream,
                       filter::WorkerPool& pool) {
  // On the heap, as every buffer: the stack stays small.
  const auto stages =
      std::make_unique<DecodeStages>(context, keyStream.KeySeed, pool.CountThreads());
  filter::RunPipeline(context, *stages, pool);
  keyStream.KeySeed = stages->NextSeed();
}

filter::FilterProgram MakeBitshufProgram() {
  return {"bitshuf", "BITSHUF_KEY", "BITSHUF_THREADS", {BlockEncodeStream, BlockDecodeStream}};
}

} // namespace bitshuf
