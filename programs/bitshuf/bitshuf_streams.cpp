#include "bitshuf_streams.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/ordered_pipeline.h"
#include "lib/bitshuf/bitshuf.h"

namespace bitshuf {

using keys::BlockSize;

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

class EncodeStages final : public frame::PipelineStages {
public:
  EncodeStages(frame::StreamContext& context, std::uint32_t seed, unsigned threadCount)
      : Context(context), Encoder(seed), ReadBuffer(frame::IoBlockSize) {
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

  frame::StreamContext& Context;
  StreamEncoder Encoder;
  std::vector<std::uint8_t> ReadBuffer; // cut as soon as it is read
  std::array<Batch, BatchDepth> Batches;
};

class DecodeStages final : public frame::PipelineStages {
public:
  DecodeStages(frame::StreamContext& context, std::uint32_t seed, unsigned threadCount)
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

  // Gathers the blocks' data at the front, in stream order. A block with no
  // balance byte gives nothing, and the blocks after it are deciphered under
  // their own draws as ever.
  frame::BatchOutput FinishBatch(std::size_t slot) override {
    Batch& batch = Batches[slot];
    std::size_t outCount = 0;
    for (std::size_t k = 0; k < batch.Count; ++k) {
      if (Decoder.JudgeBlock(batch.Shapes[k]) == BlockVerdict::Undecipherable) {
        continue;
      }
      const std::size_t length = batch.Shapes[k].DataLength;
      std::memmove(batch.Blocks.data() + outCount, batch.Blocks.data() + k * BlockSize, length);
      outCount += length;
    }
    // After a failed read the end is the failure's, not the stream's.
    Ended = batch.Last && Context.Failure.Kind != frame::FailureKind::Read;
    return {std::span(batch.Blocks).first(outCount), false};
  }

  // Once the run has stopped, for whatever reason: what the blocks judged
  // so far showed.
  void RecordDamage() {
    for (frame::InputFinding& finding : DescribeDamage(Decoder, Ended)) {
      Context.Failure.Record(std::move(finding));
    }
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

  frame::StreamContext& Context;
  StreamDecoder Decoder;
  std::array<Batch, BatchDepth> Batches;
  bool Ended = false; // the input was read to its end
};

} // namespace

std::vector<frame::InputFinding> DescribeDamage(const StreamDecoder& decoder, bool ended) {
  std::vector<frame::InputFinding> findings;
  if (decoder.CountLost() > 0) {
    findings.push_back({DescribeLostBlocks(decoder), true});
  }
  // Every block is still written as the scan finds it, but the output is
  // then known not to be the plain stream.
  if (decoder.CountIrregular() > 0) {
    findings.push_back(
        {"warning: " + DescribeIrregularBlock(decoder.FirstIrregularVerdict(),
                                              decoder.FirstIrregular(), decoder.CountIrregular()),
         true});
  }
  if (!ended) {
    return findings;
  }
  switch (decoder.JudgeEnd()) {
  case StreamEnd::CutInsideBlock:
    findings.push_back({"input ends inside a 512-byte block", true});
    break;
  case StreamEnd::CountClosedEnd:
    // A whole stream may end so too: a warning, and no failure.
    findings.push_back({"warning: the input ends with a full block: it may have been cut short "
                        "at a 512-byte boundary (a complete stream ends so only rarely)",
                        false});
    break;
  case StreamEnd::Whole:
    break;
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
