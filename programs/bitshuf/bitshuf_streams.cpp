#include "bitshuf_streams.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "frame/ordered_pipeline.h"
#include "frame/page_buffer.h"
#include "lib/bitshuf/bitshuf.h"

namespace bitshuf {

using keys::BlockSize;

namespace {

// Batches in flight: while the workers permute the newer ones the stream
// thread reads and cuts the next and writes the oldest. With workers, twice
// as many: the queue then holds work for the workers through the moments
// when the stream thread waits for a processor (on every core, or beside
// other programs), which measured 4 to 10 % faster on 15 threads. Inline,
// more would only hold more memory.
constexpr std::size_t InlineBatchDepth = 4;
constexpr std::size_t WorkerBatchDepth = 8;

std::size_t BatchDepth(unsigned threadCount) {
  return threadCount > 0 ? WorkerBatchDepth : InlineBatchDepth;
}

// Input bytes per batch: enough per worker that a batch outlasts the
// hand-over, and bounded, so that memory stays fixed for any thread count.
constexpr std::size_t InputPerThread = std::size_t{64} * 1024;
constexpr std::size_t MinBatchInput = std::size_t{64} * 1024;
constexpr std::size_t MaxBatchInput = std::size_t{512} * 1024;

std::size_t BatchInput(unsigned threadCount) {
  return std::clamp<std::size_t>(threadCount * InputPerThread, MinBatchInput, MaxBatchInput);
}

// Blocks a worker takes at once, about 250 microseconds of work: fewer
// takes, each with its lock and its yield, than with 8 (10 to 15 % faster
// on 15 threads), and still a take for each of 15 workers in a batch.
constexpr std::size_t BlocksPerTake = 64;

class EncodeStages final : public frame::PipelineStages {
public:
  EncodeStages(frame::StreamContext& context, std::uint32_t seed, unsigned threadCount)
      : Context(context), Encoder(seed),
        ReadBuffer(std::min(frame::IoBlockSize, BatchInput(threadCount))),
        InputLimit(BatchInput(threadCount)), Batches(BatchDepth(threadCount)) {
    const std::size_t blocks = MaxBlocksFor(InputLimit);
    for (Batch& batch : Batches) {
      batch.Blocks = frame::PageBuffer(blocks * BlockSize);
      batch.Seeds.resize(blocks);
    }
  }

  std::size_t CountSlots() const override { return Batches.size(); }
  std::size_t ItemsPerTake() const override { return BlocksPerTake; }

  void ClearBatch(std::size_t slot) override {
    Batches[slot].Count = 0;
    Batches[slot].Input = 0;
  }

  // Each read is cut at once, between the reads, so that the stream thread
  // never stops reading and writing for a whole batch's cut. A read takes
  // the batch at most to its input's bound, so that the input read ahead
  // stays as bounded as deciphering's; the batch is full there, or when the
  // blocks of one more read might not fit.
  std::span<std::uint8_t> InputRoom(std::size_t slot) override {
    const Batch& batch = Batches[slot];
    const std::size_t room = std::min(ReadBuffer.size(), InputLimit - batch.Input);
    if (room == 0 || batch.Count + MaxBlocksFor(room) > batch.Seeds.size()) {
      return {};
    }
    return ReadBuffer.Span().first(room);
  }

  void TakeInput(std::size_t slot, std::size_t count) override {
    Batch& batch = Batches[slot];
    batch.Input += count;
    batch.Count += Encoder.CutBytes(ReadBuffer.Span().first(count), BlockAt(batch, batch.Count),
                                    batch.Seeds.data() + batch.Count);
  }

  std::size_t SealBatch(std::size_t slot, bool last) override {
    Batch& batch = Batches[slot];
    // After a failed read the stream stays recognisably cut short: a closing
    // block would make a prefix look like the whole.
    if (last && Context.Failure.Kind != frame::FailureKind::Read) {
      batch.Count +=
          Encoder.CutLastBlock(BlockAt(batch, batch.Count), batch.Seeds.data() + batch.Count);
    }
    return batch.Count;
  }

  void WorkItems(std::size_t slot, std::size_t first, std::size_t last) override {
    Batch& batch = Batches[slot];
    ShuffleBlocks(BlockAt(batch, first), batch.Seeds.data() + first, last - first);
  }

  frame::BatchOutput FinishBatch(std::size_t slot) override {
    const Batch& batch = Batches[slot];
    return {batch.Blocks.Span().first(batch.Count * BlockSize), false};
  }

private:
  struct Batch {
    frame::PageBuffer Blocks;         // plain, then permuted in place
    std::vector<std::uint32_t> Seeds; // the generator state each block starts from
    std::size_t Count = 0;
    std::size_t Input = 0; // plain bytes read into it
  };

  static std::uint8_t* BlockAt(Batch& batch, std::size_t k) {
    return batch.Blocks.data() + k * BlockSize;
  }

  frame::StreamContext& Context;
  StreamEncoder Encoder;
  frame::PageBuffer ReadBuffer; // cut as soon as it is read
  std::size_t InputLimit;       // plain bytes a batch takes at most
  std::vector<Batch> Batches;
};

class DecodeStages final : public frame::PipelineStages {
public:
  DecodeStages(frame::StreamContext& context, std::uint32_t seed, unsigned threadCount)
      : Context(context), Decoder(seed), Batches(BatchDepth(threadCount)) {
    const std::size_t blocks = BatchInput(threadCount) / BlockSize;
    for (Batch& batch : Batches) {
      batch.Blocks = frame::PageBuffer(blocks * BlockSize);
      batch.Seeds.resize(blocks);
      batch.Shapes.resize(blocks);
    }
  }

  std::size_t CountSlots() const override { return Batches.size(); }
  std::size_t ItemsPerTake() const override { return BlocksPerTake; }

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
    return batch.Blocks.Span().subspan(batch.Filled);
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

  // Gathers the blocks' data at the front, in stream order.
  frame::BatchOutput FinishBatch(std::size_t slot) override {
    Batch& batch = Batches[slot];
    const std::size_t outCount =
        GatherBlocks(Decoder, batch.Blocks.data(), std::span(batch.Seeds).first(batch.Count),
                     std::span(batch.Shapes).first(batch.Count));
    // After a failed read the end is the failure's, not the stream's.
    Ended = batch.Last && Context.Failure.Kind != frame::FailureKind::Read;
    return {batch.Blocks.Span().first(outCount), false};
  }

  // Once the run has stopped, for whatever reason: what the blocks judged
  // so far showed.
  void RecordDamage() {
    for (frame::InputFinding& finding : ListDamageFindings(Decoder, Ended)) {
      Context.Failure.Record(std::move(finding));
    }
  }

private:
  struct Batch {
    frame::PageBuffer Blocks; // enciphered, then deciphered in place
    std::size_t Filled = 0;
    std::vector<std::uint32_t> Seeds;
    std::vector<BlockShape> Shapes;
    std::size_t Count = 0;
    bool Last = false; // the input ended with this batch
  };

  frame::StreamContext& Context;
  StreamDecoder Decoder;
  std::vector<Batch> Batches;
  bool Ended = false; // the input was read to its end
};

} // namespace

std::vector<frame::InputFinding> ListDamageFindings(const StreamDecoder& decoder, bool ended) {
  std::vector<frame::InputFinding> findings;
  for (DamageFinding& finding : DescribeDamage(decoder, ended)) {
    findings.push_back(
        {finding.Warns ? "warning: " + finding.Text : std::move(finding.Text), finding.Fails});
  }
  return findings;
}

void BlockEncodeStream(frame::StreamContext& context, keys::KeyStream& keyStream,
                       frame::WorkerPool& pool) {
  // On the heap, as every buffer: the stack stays small.
  const auto stages = frame::MakeStagesWithin(pool, [&](unsigned threadCount) {
    return std::make_unique<EncodeStages>(context, keyStream.KeySeed, threadCount);
  });
  frame::RunPipeline(context, *stages, pool);
}

void BlockDecodeStream(frame::StreamContext& context, keys::KeyStream& keyStream,
                       frame::WorkerPool& pool) {
  // On the heap, as every buffer: the stack stays small.
  const auto stages = frame::MakeStagesWithin(pool, [&](unsigned threadCount) {
    return std::make_unique<DecodeStages>(context, keyStream.KeySeed, threadCount);
  });
  frame::RunPipeline(context, *stages, pool);
  stages->RecordDamage();
}

frame::FilterProgram MakeBitshufProgram() {
  return {"bitshuf",
          frame::BitshufKeyVariable,
          frame::BitshufThreadVariable,
          {BlockEncodeStream, BlockDecodeStream},
          "The output is a whole number of 512-byte blocks, so longer than\nthe input.",
          ".bsf"};
}

} // namespace bitshuf
