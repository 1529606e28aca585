#include "bitshuf_streams.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "block_stream.h"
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

class EncodeStages final : public filter::PipelineStages {
public:
  EncodeStages(filter::StreamContext& context, std::uint32_t seed, unsigned threadCount)
      : Context(context), Encoder(seed), ReadBuffer(filter::IoBlockSize) {
    const std::size_t blocks = MaxBlocksFor(BatchInput(threadCount));
    for (Batch& batch : Batches) {
      batch.Blocks.resize(blocks * BlockSize);
      batch.Seeds.resize(blocks);
    }
  }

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

  void TakeInput(std::size_t slot, std::size_t count) override {
    Batch& batch = Batches[slot];
    batch.Count += Encoder.CutBytes(std::span(ReadBuffer).first(count), BlockAt(batch, batch.Count),
                                    batch.Seeds.data() + batch.Count);
  }

  std::size_t SealBatch(std::size_t slot, bool last) override {
    Batch& batch = Batches[slot];
    // After a failed read the stream stays recognisably cut short: a closing
    // block would make a prefix look like the whole.
    if (last && Context.Failure.Kind != filter::FailureKind::Read) {
      batch.Count +=
          Encoder.CloseStream(BlockAt(batch, batch.Count), batch.Seeds.data() + batch.Count);
    }
    return batch.Count;
  }

  void WorkItems(std::size_t slot, std::size_t first, std::size_t last) override {
    Batch& batch = Batches[slot];
    ShuffleBlocks(BlockAt(batch, first), batch.Seeds.data() + first, last - first);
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

  static std::uint8_t* BlockAt(Batch& batch, std::size_t k) {
    return batch.Blocks.data() + k * BlockSize;
  }

  filter::StreamContext& Context;
  StreamEncoder Encoder;
  std::vector<std::uint8_t> ReadBuffer; // cut as soon as it is read
  std::array<Batch, BatchDepth> Batches;
};

class DecodeStages final : public filter::PipelineStages {
public:
  DecodeStages(filter::StreamContext& context, std::uint32_t seed, unsigned threadCount)
      : Context(context), Decoder(seed) {
    const std::size_t blocks = BatchInput(threadCount) / BlockSize;
    for (Batch& batch : Batches) {
      batch.Blocks.resize(blocks * BlockSize);
      batch.Seeds.resize(blocks);
      batch.Shapes.resize(blocks);
    }
  }

  std::size_t CountSlots() const override { return BatchDepth; }

  // A new batch starts with the unfinished block that the one before ended
  // with.
  void ClearBatch(std::size_t slot) override {
    Batch& batch = Batches[slot];
    batch.Filled = Decoder.PutBackHeld(batch.Blocks.data());
    batch.Count = 0;
    batch.Last = false;
  }

  std::span<std::uint8_t> InputRoom(std::size_t slot) override {
    Batch& batch = Batches[slot];
    return std::span(batch.Blocks).subspan(batch.Filled);
  }

  void TakeInput(std::size_t slot, std::size_t count) override { Batches[slot].Filled += count; }

  std::size_t SealBatch(std::size_t slot, bool last) override {
    Batch& batch = Batches[slot];
    batch.Count = Decoder.CutBlocks(batch.Blocks.data(), batch.Filled, batch.Seeds.data());
    batch.Last = last;
    return batch.Count;
  }

  void WorkItems(std::size_t slot, std::size_t first, std::size_t last) override {
    Batch& batch = Batches[slot];
    for (std::size_t k = first; k < last; ++k) {
      batch.Shapes[k] = DecipherBlock(batch.Blocks.data() + k * BlockSize, batch.Seeds[k]);
    }
  }

  // Gathers the blocks' data at the front, in stream order, up to a block
  // that holds no balance byte; the run stops after the data before it.
  filter::BatchOutput FinishBatch(std::size_t slot) override {
    Batch& batch = Batches[slot];
    std::size_t outCount = 0;
    for (std::size_t k = 0; k < batch.Count; ++k) {
      const BlockVerdict verdict = Decoder.JudgeBlock(batch.Shapes[k]);
      if (verdict == BlockVerdict::Undecipherable) {
        Context.Failure.Record(UndecipherableBlockFailure);
        return {std::span(batch.Blocks).first(outCount), true};
      }
      // The first irregular block of the run gets the one warning.
      if (IsIrregular(verdict) && Decoder.CountIrregular() == 1) {
        Context.Warn("warning: " + DescribeIrregularBlock(verdict, Decoder.CountBlocks()));
      }
      const std::size_t length = batch.Shapes[k].DataLength;
      std::memmove(batch.Blocks.data() + outCount, batch.Blocks.data() + k * BlockSize, length);
      outCount += length;
    }
    bool stop = false;
    if (batch.Last) {
      switch (Decoder.JudgeEnd()) {
      case StreamEnd::CutInsideBlock:
        Context.Failure.Record(TruncatedBlockFailure);
        stop = true;
        break;
      case StreamEnd::CountClosedEnd:
        Context.Warn("warning: the input ends with a full block: it may have been cut short at "
                     "a 512-byte boundary (a complete stream ends so only rarely)");
        break;
      case StreamEnd::Whole:
        break;
      }
    }
    return {std::span(batch.Blocks).first(outCount), stop};
  }

private:
  struct Batch {
    std::vector<std::uint8_t> Blocks; // enciphered, then deciphered in place
    std::size_t Filled = 0;
    std::vector<std::uint32_t> Seeds;
    std::vector<BlockShape> Shapes;
    std::size_t Count = 0;
    bool Last = false; // the input ended with this batch
  };

  filter::StreamContext& Context;
  StreamDecoder Decoder;
  std::array<Batch, BatchDepth> Batches;
};

} // namespace

void BlockEncodeStream(filter::StreamContext& context, filter::KeyStream& keyStream,
                       filter::WorkerPool& pool) {
  // On the heap, as every buffer: the stack stays small.
  const auto stages =
      std::make_unique<EncodeStages>(context, keyStream.KeySeed, pool.CountThreads());
  filter::RunPipeline(context, *stages, pool);
}

void BlockDecodeStream(filter::StreamContext& context, filter::KeyStream& keyStream,
                       filter::WorkerPool& pool) {
  // On the heap, as every buffer: the stack stays small.
  const auto stages =
      std::make_unique<DecodeStages>(context, keyStream.KeySeed, pool.CountThreads());
  filter::RunPipeline(context, *stages, pool);
}

filter::FilterProgram MakeBitshufProgram() {
  return {"bitshuf",
          "BITSHUF_KEY",
          "BITSHUF_THREADS",
          {BlockEncodeStream, BlockDecodeStream},
          "The output is a whole number of 512-byte blocks, so longer than\nthe input.",
          ".bsf"};
}

} // namespace bitshuf
