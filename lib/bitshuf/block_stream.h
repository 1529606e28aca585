// A bitshuf stream in memory, in both directions: the cutting of bytes into
// blocks, the generator state each block is permuted under, and the verdict
// on each deciphered block in stream order. The permutation itself is a
// separate step (ShuffleBlocks, DecipherBlock) that any thread may run, since
// block k (from 0) always takes draws 4096 k + 1 to 4096 (k + 1) of the run.
// The stream stages, the page, findkey and the tests all go through here, so
// that a block means the same to each of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "block_check.h"
#include "block_encoder.h"
#include "block_permutation.h"
#include "lib/keys/keys.h"

namespace bitshuf {

// The generator map from one block's first state to the next one's.
inline constexpr keys::KeyStep BlockStep = keys::ComposeSteps(BlockBits);

// The most blocks that `input` further bytes can close: every count-closed
// block takes at least LeastClosedData bytes, fewer than MostBlockData are
// held over from before, and the last block may follow.
constexpr std::size_t MaxBlocksFor(std::size_t input) {
  return (input + MostBlockData - 1) / LeastClosedData + 1;
}

// Enciphering: cuts the plain stream into plain blocks, each with the state
// it is to be permuted under.
class StreamEncoder {
public:
  explicit StreamEncoder(std::uint32_t keySeed);

  // Cuts `data` on from the block in progress. The blocks it closes go to
  // `blocks` (room for MaxBlocksFor(data.size()) of them, not permuted) and
  // their states to `seeds`; returns how many.
  std::size_t CutBytes(std::span<const std::uint8_t> data, std::uint8_t* blocks,
                       std::uint32_t* seeds);

  // At the end of the input: the last block, when a block is in progress
  // (returns 1), else nothing (0).
  std::size_t CutLastBlock(std::uint8_t* block, std::uint32_t* seed);

private:
  void TakeBlock(std::uint8_t* block, std::uint32_t* seed);

  EncoderState State;
  std::uint32_t Seed;
};

// The permutation step of enciphering: block k under seeds[k].
void ShuffleBlocks(std::uint8_t* blocks, const std::uint32_t* seeds, std::size_t count);

// The permutation step of deciphering: unpermutes the block in place and
// tells what it holds.
BlockShape DecipherBlock(std::uint8_t* block, std::uint32_t seed);

// What a deciphered block is, where it stands in the stream.
enum class BlockVerdict {
  CountClosed,    // a count-closed block: the stream may go on
  Last,           // the last block: the stream should end here
  Foreign,        // not a block that bitshuf writes: a wrong key, or damage
  AfterLast,      // a block that bitshuf writes, but behind a last block
  Undecipherable, // no balance byte: the block holds no data, and the stream goes on
};

// The verdicts that show a wrong key, damage or joined streams; the data of
// such a block are still given (Undecipherable has none, and is counted
// apart: its data are lost, not wrong).
constexpr bool IsIrregular(BlockVerdict verdict) {
  return verdict == BlockVerdict::Foreign || verdict == BlockVerdict::AfterLast;
}

// How the stream ended, once all its blocks are judged.
enum class StreamEnd {
  Whole,          // with a last block, or empty
  CutInsideBlock, // bytes of an unfinished block are left: they give nothing
  CountClosedEnd, // a count-closed block ends it: maybe cut at a block boundary
};

// Deciphering: cuts the enciphered stream into 512-byte blocks with their
// states, and judges the deciphered blocks in stream order.
class StreamDecoder {
public:
  explicit StreamDecoder(std::uint32_t keySeed);

  // Puts the bytes of the unfinished block that the last cut held back at
  // `front` (room for BlockSize bytes); returns how many.
  std::size_t PutBackHeld(std::uint8_t* front);

  // Of the `count` bytes at `data`, the whole blocks are cut, their states
  // go to `seeds` and their number is returned; the rest is held back.
  std::size_t CutBlocks(const std::uint8_t* data, std::size_t count, std::uint32_t* seeds);

  // The verdict on the next block of the stream, deciphered.
  BlockVerdict JudgeBlock(const BlockShape& shape);

  // Files enciphered one by one under the same key and then joined: each
  // begins with the key's own draws again. The state the next block to be
  // judged belongs under, in the stream it stands in; blocks cut before a new
  // stream began were cut under the old one's.
  std::uint32_t ExpectedSeed() const { return JudgeSeed; }
  std::uint32_t Key() const { return KeySeed; }
  // Whether a block out of place may begin a new stream: the stream it
  // stands in has a block before it, and that one fitted.
  bool MayBeginStream() const { return Blocks > StreamStart && !LastIrregular; }
  // Judges the next block, deciphered under Key(), as the first of a new
  // stream; the blocks cut from then on take that stream's draws.
  BlockVerdict BeginStream(const BlockShape& shape);
  std::uint64_t CountStreamStarts() const { return StreamStarts; }         // after the first stream
  std::uint64_t FirstStreamStart() const { return FirstStreamStartBlock; } // from 1; 0: none

  // After the end of the input.
  StreamEnd JudgeEnd() const;

  // A stream cut from a longer one goes on behind its final block: false
  // when what follows can only be irregular.
  bool MayGoOn() const { return !SawLast; }

  std::uint64_t CountBlocks() const { return Blocks; } // judged so far
  std::uint64_t CountIrregular() const { return Irregulars; }
  std::uint64_t FirstIrregular() const { return FirstIrregularBlock; } // from 1; 0: none
  BlockVerdict FirstIrregularVerdict() const { return FirstIrregularKind; }
  std::uint64_t CountLost() const { return LostBlocks; } // Undecipherable blocks
  std::size_t CountHeld() const { return HeldCount; }    // bytes of the unfinished block

  // The lost blocks, as runs of block numbers from 1: the first few runs by
  // name, the blocks after them as a count, so that memory stays fixed
  // however damaged the input.
  struct BlockRun {
    std::uint64_t First = 0;
    std::uint64_t Last = 0;
  };
  static constexpr std::size_t NamedRunCount = 10;
  std::span<const BlockRun> NamedLostRuns() const {
    return std::span(LostRuns).first(LostRunCount);
  }
  std::uint64_t CountUnnamedLost() const { return UnnamedLost; }

private:
  void RecordLost();

  std::uint32_t KeySeed;
  std::uint32_t Seed;      // the next block cut
  std::uint32_t JudgeSeed; // the next block judged
  std::uint64_t Cut = 0;
  std::uint64_t StreamStart = 0; // blocks judged before the current stream
  bool LastIrregular = false;
  std::uint64_t StreamStarts = 0;
  std::uint64_t FirstStreamStartBlock = 0;
  std::array<std::uint8_t, keys::BlockSize> Held{};
  std::size_t HeldCount = 0;
  std::uint64_t Blocks = 0;
  std::uint64_t Irregulars = 0;
  std::uint64_t FirstIrregularBlock = 0;
  BlockVerdict FirstIrregularKind = BlockVerdict::Foreign;
  bool SawLast = false;
  BlockKind LastKind = BlockKind::Last;
  std::uint64_t LostBlocks = 0;
  std::array<BlockRun, NamedRunCount> LostRuns{};
  std::size_t LostRunCount = 0;
  std::uint64_t UnnamedLost = 0;
};

// Judges the `shapes.size()` blocks at `blocks`, deciphered under `seeds`,
// in stream order and gathers their data at the front of `blocks`, in place;
// returns the bytes gathered. A block with no balance byte gives nothing,
// and the blocks after it were deciphered under their own draws as ever; an
// irregular block gives its data as the scan finds them, the finding said at
// the end. A block out of place that deciphers under the key as the first
// block of a stream begins a new one (files joined), and the blocks after it
// are deciphered again under that stream's draws where they were cut under
// the old one's.
std::size_t GatherBlocks(StreamDecoder& decoder, std::uint8_t* blocks,
                         std::span<const std::uint32_t> seeds, std::span<const BlockShape> shapes);

// The warning for the first irregular block, numbered from 1, of `count`
// in the stream: "block N is ...".
std::string DescribeIrregularBlock(BlockVerdict verdict, std::uint64_t block,
                                   std::uint64_t count = 1);

// The decoder's lost blocks in one line, "blocks 5 to 9 and 12 hold no
// balance byte: their data is lost"; empty when none was lost.
std::string DescribeLostBlocks(const StreamDecoder& decoder);

// What a deciphered stream showed wrong.
enum class DamageKind {
  LostBlocks,     // blocks with no balance byte
  IrregularBlock, // blocks that bitshuf does not write there
  CutInsideBlock, // the input ends inside a block
  CountClosedEnd, // a count-closed block ends the input
  JoinedStreams,  // a second stream under the same key begins inside the input
};

// One thing wrong, in bitshuf's words ("input ends inside a 512-byte
// block"), for the program and the page alike.
struct DamageFinding {
  DamageKind Kind = DamageKind::LostBlocks;
  std::string Text;
  bool Warns = false; // a warning, said as "warning: ..." by the program
  bool Fails = true;  // the output is known not to be the plain stream

  bool operator==(const DamageFinding&) const = default;
};

// What the decoder found wrong, in the order bitshuf says it: the lost
// blocks, the joined files, the blocks out of place, then how the input ended, when it was
// read to its end (`ended`; after a failed read the end is the failure's).
std::vector<DamageFinding> DescribeDamage(const StreamDecoder& decoder, bool ended);

} // namespace bitshuf
