#include "block_stream.h"

#include <array>
#include <cstring>
#include <vector>

#include "block_kernels.h"

namespace bitshuf {

using keys::BlockSize;

StreamEncoder::StreamEncoder(std::uint32_t keySeed) : Seed(keySeed) { ResetBlock(State); }

void StreamEncoder::TakeBlock(std::uint8_t* block, std::uint32_t* seed) {
  std::memcpy(block, State.BlockBuffer.data(), BlockSize);
  *seed = Seed;
  Seed = BlockStep.Apply(Seed);
}

std::size_t StreamEncoder::CutBytes(std::span<const std::uint8_t> data, std::uint8_t* blocks,
                                    std::uint32_t* seeds) {
  // Straight into `blocks`: no block goes through BlockBuffer whole.
  const std::size_t count =
      CompleteBytes(State, data.data(), data.size(), blocks, MaxBlocksFor(data.size())).Closed;
  for (std::size_t k = 0; k < count; ++k) {
    seeds[k] = Seed;
    Seed = BlockStep.Apply(Seed);
  }
  return count;
}

std::size_t StreamEncoder::CutLastBlock(std::uint8_t* block, std::uint32_t* seed) {
  if (State.BlockPos == 0) {
    return 0;
  }
  CompleteLastBlock(State);
  TakeBlock(block, seed);
  ResetBlock(State);
  return 1;
}

void ShuffleBlocks(std::uint8_t* blocks, const std::uint32_t* seeds, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    keys::KeyStream blockStream{seeds[k]};
    ShuffleBlock(blocks + k * BlockSize, blockStream);
  }
}

BlockShape DecipherBlock(std::uint8_t* block, std::uint32_t seed) {
  keys::KeyStream blockStream{seed};
  UnshuffleBlock(block, blockStream);
  return CheckPlainBlock(block);
}

StreamDecoder::StreamDecoder(std::uint32_t keySeed)
    : KeySeed(keySeed), Seed(keySeed), JudgeSeed(keySeed) {}

std::size_t StreamDecoder::PutBackHeld(std::uint8_t* front) {
  if (HeldCount > 0) {
    std::memcpy(front, Held.data(), HeldCount);
  }
  const std::size_t count = HeldCount;
  HeldCount = 0;
  return count;
}

std::size_t StreamDecoder::CutBlocks(const std::uint8_t* data, std::size_t count,
                                     std::uint32_t* seeds) {
  const std::size_t blocks = count / BlockSize;
  HeldCount = count - blocks * BlockSize;
  if (HeldCount > 0) { // an empty input may come with no buffer at all
    std::memcpy(Held.data(), data + blocks * BlockSize, HeldCount);
  }
  for (std::size_t k = 0; k < blocks; ++k) {
    seeds[k] = Seed;
    Seed = BlockStep.Apply(Seed);
  }
  Cut += blocks;
  return blocks;
}

BlockVerdict StreamDecoder::JudgeBlock(const BlockShape& shape) {
  ++Blocks;
  BlockVerdict verdict = BlockVerdict::Foreign;
  switch (shape.Kind) {
  case BlockKind::Undecipherable:
    verdict = BlockVerdict::Undecipherable;
    RecordLost();
    break;
  case BlockKind::Foreign:
    break;
  case BlockKind::CountClosed:
  case BlockKind::Last:
    // One stream has one last block, its final one: whatever stands behind
    // it belongs to no stream that this key enciphered alone.
    if (SawLast) {
      verdict = BlockVerdict::AfterLast;
    } else {
      verdict = shape.Kind == BlockKind::Last ? BlockVerdict::Last : BlockVerdict::CountClosed;
    }
    break;
  }
  SawLast = SawLast || shape.Kind == BlockKind::Last;
  LastKind = shape.Kind;
  LastIrregular = IsIrregular(verdict);
  if (LastIrregular && Irregulars++ == 0) {
    FirstIrregularBlock = Blocks;
    FirstIrregularKind = verdict;
  }
  JudgeSeed = BlockStep.Apply(JudgeSeed);
  return verdict;
}

BlockVerdict StreamDecoder::BeginStream(const BlockShape& shape) {
  StreamStart = Blocks;
  if (StreamStarts++ == 0) {
    FirstStreamStartBlock = Blocks + 1;
  }
  SawLast = false;
  JudgeSeed = KeySeed;
  const BlockVerdict verdict = JudgeBlock(shape);
  // The blocks cut behind this one take the new stream's draws from here on.
  Seed = JudgeSeed;
  for (std::uint64_t k = Blocks; k < Cut; ++k) {
    Seed = BlockStep.Apply(Seed);
  }
  return verdict;
}

void StreamDecoder::RecordLost() {
  ++LostBlocks;
  if (LostRunCount > 0 && LostRuns[LostRunCount - 1].Last + 1 == Blocks) {
    LostRuns[LostRunCount - 1].Last = Blocks;
  } else if (UnnamedLost == 0 && LostRunCount < LostRuns.size()) {
    LostRuns[LostRunCount++] = {Blocks, Blocks};
  } else {
    ++UnnamedLost;
  }
}

StreamEnd StreamDecoder::JudgeEnd() const {
  if (HeldCount > 0) {
    return StreamEnd::CutInsideBlock;
  }
  // Every cut at a block boundary leaves a count-closed block at the end;
  // so does a whole stream, for a few plain streams in a thousand.
  if (Blocks > 0 && LastKind == BlockKind::CountClosed) {
    return StreamEnd::CountClosedEnd;
  }
  return StreamEnd::Whole;
}

namespace {

// A block deciphered under `was`, deciphered under `seed` instead: permuted
// again under `was`, it is the enciphered block once more.
BlockShape DecipherAgain(std::uint8_t* block, std::uint32_t was, std::uint32_t seed) {
  keys::KeyStream back{was};
  ShuffleBlock(block, back);
  return DecipherBlock(block, seed);
}

bool IsStreamBlock(BlockKind kind) {
  return kind == BlockKind::CountClosed || kind == BlockKind::Last;
}

// Whether the block (deciphered under `was`) fits as a block of a stream
// under `seed`; the block itself is left as it is.
bool FitsUnder(const std::uint8_t* block, std::uint32_t was, std::uint32_t seed) {
  alignas(64) std::array<std::uint8_t, BlockSize> trial;
  std::memcpy(trial.data(), block, BlockSize);
  return IsStreamBlock(DecipherAgain(trial.data(), was, seed).Kind);
}

// Whether block k, out of place, is the first block of a stream under the
// key; then it is left deciphered so, in `shape`. A random block passes as a
// count-closed one about once in 8000, as damage may make it: the block
// after it, when the batch holds it, must then fit too, as the second block
// of that stream or the first of yet another. A last block passes by chance
// far more rarely.
bool TryStreamStart(const StreamDecoder& decoder, std::uint8_t* blocks,
                    std::span<const std::uint32_t> seeds, std::size_t k, BlockShape& shape) {
  alignas(64) std::array<std::uint8_t, BlockSize> trial;
  std::memcpy(trial.data(), blocks + k * BlockSize, BlockSize);
  const BlockShape first = DecipherAgain(trial.data(), decoder.ExpectedSeed(), decoder.Key());
  if (!IsStreamBlock(first.Kind)) {
    return false;
  }
  if (first.Kind == BlockKind::CountClosed && k + 1 < seeds.size()) {
    const std::uint8_t* const next = blocks + (k + 1) * BlockSize;
    if (!FitsUnder(next, seeds[k + 1], BlockStep.Apply(decoder.Key())) &&
        !FitsUnder(next, seeds[k + 1], decoder.Key())) {
      return false;
    }
  }
  std::memcpy(blocks + k * BlockSize, trial.data(), BlockSize);
  shape = first;
  return true;
}

} // namespace

std::size_t GatherBlocks(StreamDecoder& decoder, std::uint8_t* blocks,
                         std::span<const std::uint32_t> seeds, std::span<const BlockShape> shapes) {
  std::size_t gathered = 0;
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    std::uint8_t* const block = blocks + k * BlockSize;
    BlockShape shape = shapes[k];
    // Cut before a new stream began behind it: under the old stream's draws.
    if (seeds[k] != decoder.ExpectedSeed()) {
      shape = DecipherAgain(block, seeds[k], decoder.ExpectedSeed());
    }
    BlockVerdict verdict;
    if (shape.Kind == BlockKind::Foreign && decoder.MayBeginStream() &&
        TryStreamStart(decoder, blocks, seeds.first(shapes.size()), k, shape)) {
      verdict = decoder.BeginStream(shape);
    } else {
      verdict = decoder.JudgeBlock(shape);
    }
    if (verdict == BlockVerdict::Undecipherable) {
      continue;
    }
    std::memmove(blocks + gathered, block, shape.DataLength);
    gathered += shape.DataLength;
  }
  return gathered;
}

std::string DescribeIrregularBlock(BlockVerdict verdict, std::uint64_t block, std::uint64_t count) {
  const std::string others =
      count > 1 ? ", the first of " + std::to_string(count) + " blocks out of place" : "";
  const std::string name = "block " + std::to_string(block);
  if (verdict == BlockVerdict::AfterLast) {
    return name + " follows the last block of a stream" + others +
           ": two enciphered streams may have been joined, or the data damaged";
  }
  return name + " is not one that bitshuf writes" + others +
         ": the key is probably wrong, or the data damaged";
}

std::string DescribeLostBlocks(const StreamDecoder& decoder) {
  const std::span<const StreamDecoder::BlockRun> runs = decoder.NamedLostRuns();
  if (runs.empty()) {
    return {};
  }
  std::vector<std::string> names;
  for (const StreamDecoder::BlockRun& run : runs) {
    names.push_back(run.First == run.Last
                        ? std::to_string(run.First)
                        : std::to_string(run.First) + " to " + std::to_string(run.Last));
  }
  if (decoder.CountUnnamedLost() > 0) {
    names.push_back(std::to_string(decoder.CountUnnamedLost()) + " more blocks");
  }
  std::string line = decoder.CountLost() == 1 ? "block " : "blocks ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) {
      line += k + 1 == names.size() ? " and " : ", ";
    }
    line += names[k];
  }
  line += decoder.CountLost() == 1 ? " holds no balance byte: its data is lost"
                                   : " hold no balance byte: their data is lost";
  return line;
}

std::vector<DamageFinding> DescribeDamage(const StreamDecoder& decoder, bool ended) {
  std::vector<DamageFinding> findings;
  if (decoder.CountLost() > 0) {
    findings.push_back({DamageKind::LostBlocks, DescribeLostBlocks(decoder), false, true});
  }
  // Every file is deciphered whole, but the output is more than one's.
  if (decoder.CountStreamStarts() > 0) {
    const std::uint64_t more = decoder.CountStreamStarts() - 1;
    findings.push_back({DamageKind::JoinedStreams,
                        "a second enciphered file begins at block " +
                            std::to_string(decoder.FirstStreamStart()) +
                            (more > 0 ? ", and " + std::to_string(more) + " more after it" : "") +
                            ": files enciphered one by one under this key were joined, and each is "
                            "deciphered whole",
                        true, true});
  }
  // Every block is still given as the scan finds it, but the output is then
  // known not to be the plain stream.
  if (decoder.CountIrregular() > 0) {
    findings.push_back({DamageKind::IrregularBlock,
                        DescribeIrregularBlock(decoder.FirstIrregularVerdict(),
                                               decoder.FirstIrregular(), decoder.CountIrregular()),
                        true, true});
  }
  if (!ended) {
    return findings;
  }
  const std::string blockBytes = std::to_string(BlockSize) + "-byte";
  switch (decoder.JudgeEnd()) {
  case StreamEnd::CutInsideBlock:
    findings.push_back(
        {DamageKind::CutInsideBlock, "input ends inside a " + blockBytes + " block", false, true});
    break;
  case StreamEnd::CountClosedEnd:
    // A whole stream may end so too: a warning, and no failure.
    findings.push_back({DamageKind::CountClosedEnd,
                        "the input ends with a full block: it may have been cut short at a " +
                            blockBytes + " boundary (a complete stream ends so only rarely)",
                        true, false});
    break;
  case StreamEnd::Whole:
    break;
  }
  return findings;
}

} // namespace bitshuf
