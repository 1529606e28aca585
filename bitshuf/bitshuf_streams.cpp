#include "bitshuf_streams.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "block_decoder.h"
#include "block_encoder.h"
#include "block_kernels.h"
#include "platform.h"
#include "worker_pool.h"

namespace bitshuf {

using filter::BlockSize;
using filter::IoBlockSize;

namespace {

// Every count-closed block holds at least 255 input bytes, and at most 509
// are carried over from the read before.
constexpr std::size_t MaxBlocksPerRead = (IoBlockSize + 509) / 255;

// Blocks per worker in one batch, and batches in flight: while the workers
// permute the newer batches this thread reads and cuts the next one and
// writes the oldest. The memory stays at BatchDepth * BlocksPerThread blocks
// per worker, whatever the input, and fewer per worker beyond 32 workers.
constexpr std::size_t BlocksPerThread = 128;
constexpr std::size_t BatchDepth = 4;
// Beyond 32 workers the batches stop growing: 8 MiB in flight at most.
constexpr std::size_t MaxBatchBlocks = 4096;

std::size_t BatchCapacity(unsigned threadCount) {
  return std::min<std::size_t>(threadCount * BlocksPerThread, MaxBatchBlocks);
}

// The generator map from one block's first state to the next one's.
constexpr filter::KeyStep BlockStep = filter::ComposeSteps(BlockBits);

// Blocks in memory with the generator state each one starts from, and how
// far its output has been written.
struct BlockBatch {
  explicit BlockBatch(std::size_t capacity)
      : Blocks(capacity * BlockSize), Seeds(capacity), Lengths(capacity) {}

  std::vector<std::uint8_t> Blocks;
  std::vector<std::uint32_t> Seeds;
  std::vector<int> Lengths; // deciphering: data bytes of each block, -1 if none
  std::size_t Count = 0;
  filter::BatchWork Work;
  bool Prepared = false;       // the output is gathered at the front of Blocks
  std::size_t OutCount = 0;    // bytes of output
  std::size_t Written = 0;     // bytes of output written
  bool Undecipherable = false; // the output ends before a block with no balance byte
};

void ShuffleBatch(BlockBatch& batch, std::size_t first, std::size_t last) {
  for (std::size_t k = first; k < last; ++k) {
    filter::KeyStream blockStream{batch.Seeds[k]};
    ShuffleBlockFast(batch.Blocks.data() + k * BlockSize, blockStream);
  }
}

void DecodeBatch(BlockBatch& batch, std::size_t first, std::size_t last) {
  for (std::size_t k = first; k < last; ++k) {
    filter::KeyStream blockStream{batch.Seeds[k]};
    const std::optional<std::size_t> length =
        DecodeBlockFast(batch.Blocks.data() + k * BlockSize, blockStream);
    batch.Lengths[k] = length ? static_cast<int>(*length) : -1;
  }
}

// Gathers the data of the deciphered blocks at the front, up to the first
// block that holds no balance byte.
void GatherBlockData(BlockBatch& batch) {
  std::size_t outCount = 0;
  for (std::size_t k = 0; k < batch.Count; ++k) {
    if (batch.Lengths[k] < 0) {
      batch.Undecipherable = true;
      break;
    }
    const auto length = static_cast<std::size_t>(batch.Lengths[k]);
    std::memmove(batch.Blocks.data() + outCount, batch.Blocks.data() + k * BlockSize, length);
    outCount += length;
  }
  batch.OutCount = outCount;
}

// The workers and the batches in flight, oldest first. The oldest batch's
// output goes out a piece at a time between reads, as each read comes in:
// one large write per batch would leave the pipe before this program idle
// while the one after it drains, and the other way round.
class BatchPipeline {
public:
  BatchPipeline(unsigned threadCount, std::size_t capacity, bool deciphering)
      : Deciphering(deciphering), Workers(threadCount) {
    for (auto& batch : Batches) {
      batch = std::make_unique<BlockBatch>(capacity);
    }
  }

  // The batch to fill next, emptied; when every batch is in flight the
  // oldest is first waited for and written. Nothing when that write failed.
  BlockBatch* NextBatch() {
    if (InFlight == BatchDepth && !WriteOldest(true, true)) {
      return nullptr;
    }
    BlockBatch& batch = *Batches[(Oldest + InFlight) % BatchDepth];
    batch.Count = 0;
    batch.Prepared = false;
    batch.OutCount = 0;
    batch.Written = 0;
    batch.Undecipherable = false;
    return &batch;
  }

  // Hands the filled batch to the workers.
  void StartBatch(BlockBatch& batch) {
    if (batch.Count == 0) {
      return; // stays the next batch
    }
    BlockBatch* const work = &batch;
    if (Deciphering) {
      Workers.StartBatch(
          batch.Work,
          [work](std::size_t first, std::size_t last) { DecodeBatch(*work, first, last); },
          batch.Count);
    } else {
      Workers.StartBatch(
          batch.Work,
          [work](std::size_t first, std::size_t last) { ShuffleBatch(*work, first, last); },
          batch.Count);
    }
    ++InFlight;
  }

  // After a read. A short read (or the end) means the input comes slowly:
  // every batch in flight is waited for and written, so output follows input
  // promptly. Otherwise a piece of the oldest batch is written if the
  // workers are done with it. False when the run must stop: a failed write,
  // or a block that cannot be deciphered, after the output before it.
  bool WriteAfterRead(bool shortRead) {
    if (!shortRead) {
      return WriteOldest(false, false);
    }
    while (InFlight > 0) {
      if (!WriteOldest(true, true)) {
        return false;
      }
    }
    return true;
  }

private:
  bool WriteOldest(bool wait, bool whole) {
    if (InFlight == 0) {
      return true;
    }
    BlockBatch& batch = *Batches[Oldest];
    if (!batch.Prepared) {
      if (!wait && !Workers.BatchDone(batch.Work)) {
        return true;
      }
      Workers.WaitBatch(batch.Work);
      if (Deciphering) {
        GatherBlockData(batch);
      } else {
        batch.OutCount = batch.Count * BlockSize;
      }
      batch.Prepared = true;
    }
    do {
      const std::size_t piece = std::min(IoBlockSize, batch.OutCount - batch.Written);
      if (filter::WriteBlock(filter::OutStream, batch.Blocks.data() + batch.Written, piece) !=
          piece) {
        return false;
      }
      batch.Written += piece;
    } while (whole && batch.Written < batch.OutCount);
    if (batch.Written == batch.OutCount) {
      Oldest = (Oldest + 1) % BatchDepth;
      --InFlight;
      if (batch.Undecipherable) {
        filter::RecordFailure(filter::FailureKind::UndecipherableBlock);
        return false;
      }
    }
    return true;
  }

  const bool Deciphering;
  std::array<std::unique_ptr<BlockBatch>, BatchDepth> Batches;
  std::size_t Oldest = 0;
  std::size_t InFlight = 0;
  // Declared after the batches, so that the workers end before they go.
  filter::WorkerPool Workers;
};

} // namespace

void BlockEncodeStream(filter::KeyStream& keyStream) {
  EncoderState state;
  ResetBlock(state);
  std::vector<std::uint8_t> InBuffer(IoBlockSize);
  std::vector<std::uint8_t> outBuffer(MaxBlocksPerRead * BlockSize);
  for (;;) {
    const std::size_t n = filter::ReadBlock(filter::InStream, InBuffer.data(), IoBlockSize);
    if (n == 0) {
      break; // the end, or a failed read that the frame reports
    }
    std::size_t outCount = 0;
    for (std::size_t at = 0; at < n;) {
      const BlockCut cut = CompleteBytes(state, InBuffer.data() + at, n - at);
      at += cut.Used;
      if (cut.Closed) {
        std::uint8_t* block = outBuffer.data() + outCount;
        std::memcpy(block, state.BlockBuffer.data(), BlockSize);
        ShuffleBlockFast(block, keyStream);
        outCount += BlockSize;
      }
    }
    if (filter::WriteBlock(filter::OutStream, outBuffer.data(), outCount) != outCount) {
      return;
    }
  }
  if (state.BlockPos > 0) {
    CompleteLastBlock(state);
    ShuffleBlockFast(state.BlockBuffer.data(), keyStream);
    filter::WriteBlock(filter::OutStream, state.BlockBuffer.data(), BlockSize);
  }
}

void BlockDecodeStream(filter::KeyStream& keyStream) {
  std::vector<std::uint8_t> InBuffer(IoBlockSize);
  std::size_t held = 0; // bytes of an unfinished block at the front
  for (;;) {
    const std::size_t n =
        filter::ReadBlock(filter::InStream, InBuffer.data() + held, IoBlockSize - held);
    if (n == 0) {
      break;
    }
    held += n;
    const std::size_t whole = held / BlockSize * BlockSize;
    // Each block's data are its first bytes; they are gathered at the front
    // of the buffer, behind the data of the blocks before.
    std::size_t outCount = 0;
    bool undecipherable = false;
    for (std::size_t at = 0; at < whole; at += BlockSize) {
      const std::optional<std::size_t> length = DecodeBlockFast(InBuffer.data() + at, keyStream);
      if (!length) {
        undecipherable = true;
        break;
      }
      std::memmove(InBuffer.data() + outCount, InBuffer.data() + at, *length);
      outCount += *length;
    }
    if (filter::WriteBlock(filter::OutStream, InBuffer.data(), outCount) != outCount) {
      return;
    }
    if (undecipherable) {
      filter::RecordFailure(filter::FailureKind::UndecipherableBlock);
      return;
    }
    std::memmove(InBuffer.data(), InBuffer.data() + whole, held - whole);
    held -= whole;
  }
  if (held > 0) {
    filter::RecordFailure(filter::FailureKind::TruncatedBlock);
  }
}

// A read shorter than asked means the input comes slowly: the blocks cut so
// far are then permuted and written before the next read, so output follows
// input as promptly as on one thread.
void ParallelEncodeStream(filter::KeyStream& keyStream, unsigned threadCount) {
  const std::size_t capacity = BatchCapacity(threadCount);
  BatchPipeline pipeline(threadCount, capacity, false);
  EncoderState state;
  ResetBlock(state);
  std::vector<std::uint8_t> InBuffer(IoBlockSize);
  std::uint32_t seed = keyStream.KeySeed;
  BlockBatch* batch = nullptr; // the batch being filled
  const auto addBlock = [&batch, &state, &seed] {
    std::memcpy(batch->Blocks.data() + batch->Count * BlockSize, state.BlockBuffer.data(),
                BlockSize);
    batch->Seeds[batch->Count++] = seed;
    seed = BlockStep.Apply(seed);
  };
  for (;;) {
    const std::size_t n = filter::ReadBlock(filter::InStream, InBuffer.data(), IoBlockSize);
    const bool ended = n == 0; // the end, or a failed read that the frame reports
    for (std::size_t at = 0; at < n;) {
      if (batch == nullptr && (batch = pipeline.NextBatch()) == nullptr) {
        return;
      }
      const BlockCut cut = CompleteBytes(state, InBuffer.data() + at, n - at);
      at += cut.Used;
      if (cut.Closed) {
        addBlock();
        if (batch->Count == capacity) {
          pipeline.StartBatch(*batch);
          batch = nullptr;
        }
      }
    }
    if (ended && state.BlockPos > 0) {
      if (batch == nullptr && (batch = pipeline.NextBatch()) == nullptr) {
        return;
      }
      CompleteLastBlock(state);
      addBlock();
    }
    const bool slow = !ended && n < IoBlockSize;
    if ((ended || slow) && batch != nullptr) {
      pipeline.StartBatch(*batch);
      batch = nullptr;
    }
    if (!pipeline.WriteAfterRead(ended || slow)) {
      return;
    }
    if (ended) {
      break;
    }
  }
  keyStream.KeySeed = seed;
}

void ParallelDecodeStream(filter::KeyStream& keyStream, unsigned threadCount) {
  const std::size_t capacity = BatchCapacity(threadCount);
  const std::size_t room = capacity * BlockSize;
  BatchPipeline pipeline(threadCount, capacity, true);
  std::uint8_t carry[BlockSize];
  std::size_t carryCount = 0; // bytes of an unfinished block
  std::uint32_t seed = keyStream.KeySeed;
  BlockBatch* batch = nullptr; // the batch being filled
  std::size_t filled = 0;
  for (;;) {
    if (batch == nullptr) {
      if ((batch = pipeline.NextBatch()) == nullptr) {
        return;
      }
      std::memcpy(batch->Blocks.data(), carry, carryCount);
      filled = carryCount;
    }
    const std::size_t ask = std::min(IoBlockSize, room - filled);
    const std::size_t n = filter::ReadBlock(filter::InStream, batch->Blocks.data() + filled, ask);
    const bool ended = n == 0; // the end, or a failed read that the frame reports
    const bool slow = !ended && n < ask;
    filled += n;
    if (filled == room || ended || slow) {
      batch->Count = filled / BlockSize;
      carryCount = filled - batch->Count * BlockSize;
      std::memcpy(carry, batch->Blocks.data() + batch->Count * BlockSize, carryCount);
      for (std::size_t k = 0; k < batch->Count; ++k) {
        batch->Seeds[k] = seed;
        seed = BlockStep.Apply(seed);
      }
      pipeline.StartBatch(*batch);
      batch = nullptr;
    }
    if (!pipeline.WriteAfterRead(ended || slow)) {
      return;
    }
    if (ended) {
      break;
    }
  }
  keyStream.KeySeed = seed;
  if (carryCount > 0) {
    filter::RecordFailure(filter::FailureKind::TruncatedBlock);
  }
}

filter::FilterProgram MakeBitshufProgram() {
  return {"bitshuf", "BITSHUF_KEY", {BlockEncodeStream, BlockDecodeStream}};
}

filter::FilterProgram MakeBitshufProgram(unsigned threadCount) {
  if (threadCount <= 1) {
    return MakeBitshufProgram();
  }
  return {"bitshuf",
          "BITSHUF_KEY",
          {[threadCount](filter::KeyStream& keyStream) {
             ParallelEncodeStream(keyStream, threadCount);
           },
           [threadCount](filter::KeyStream& keyStream) {
             ParallelDecodeStream(keyStream, threadCount);
           }}};
}

std::optional<unsigned> ParseThreadCount(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned count = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') {
      return std::nullopt;
    }
    // Held just above the limit, so that no count of digits overflows.
    count = std::min(count * 10u + static_cast<unsigned>(digit - '0'), MaxThreadCount + 1u);
  }
  if (count < 1 || count > MaxThreadCount) {
    return std::nullopt;
  }
  return count;
}

int RunBitshuf(int argc, const char* const* argv) {
  unsigned threadCount = filter::platform::CountAvailableCores();
  if (const char* value = filter::platform::ReadEnvironment("BITSHUF_THREADS")) {
    const std::optional<unsigned> parsed = ParseThreadCount(value);
    if (!parsed) {
      filter::ReportFailure("bitshuf", "BITSHUF_THREADS", "not a whole number from 1 to 1024");
      return filter::ExitCommandLine;
    }
    threadCount = *parsed;
  }
  if (threadCount > MaxThreadCount) {
    threadCount = MaxThreadCount;
  }
  return filter::RunProgram(MakeBitshufProgram(threadCount), argc, argv);
}

} // namespace bitshuf
