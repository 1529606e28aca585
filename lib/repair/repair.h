// Repairs of enciphered files that travelled badly: text-mode transfers
// (carriage returns added or dropped, records padded with 0x1A or 0x00, a
// copy that stopped at its first 0x1A), bytes lost, doubled or changed,
// and unreadable sectors read as zeros. Everything works on the file in
// memory and starts no thread, so that the page can offer it as well; the
// program wires files, threads and the report to it.
//
// The repairs go in two steps. The transfer damage shows in the enciphered
// bytes alone and is undone first, without a key. Then the bytes are
// deciphered under the key, and each place where the plain stream stops
// being what the format (bitshuf) or plain text (bytesub) allows is
// repaired where one repair fits, or reported as lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/keysearch/keysearch.h"

namespace repair {

using keysearch::CipherFormat;

// A run of 0x00 this long is no enciphered data: a sector the drive could
// not read, given as zeros.
inline constexpr std::size_t LeastSectorRun = 64;

// Bytes First..End-1.
struct ByteRange {
  std::uint64_t First = 0;
  std::uint64_t End = 0;
};

// The runs of 0x00 in `bytes` at least `least` long, in order, as offsets
// in `bytes`: where a drive gave zeros for sectors it could not read. A
// repair that has other evidence of damage nearby may ask for shorter runs.
std::vector<ByteRange> FindSectorRuns(std::span<const std::uint8_t> bytes,
                                      std::size_t least = LeastSectorRun);

// The same for runs of any one byte value: some drives and copiers give a
// sector they could not read as their format's fill (0xF6, 0xE5) instead.
std::vector<ByteRange> FindFilledSectorRuns(std::span<const std::uint8_t> bytes,
                                            std::size_t least = LeastSectorRun);

// The balanced blocks of a file whose transfer damage is undone, counted
// at block boundaries: from the start, and from the end, where bytes lost
// or added have shifted the boundaries behind them. Places: the blocks the
// file's length holds, rounded.
struct BoundaryCensus {
  std::size_t Places = 0;
  std::size_t Balanced = 0;
};

BoundaryCensus CountBalancedBehindDamage(std::span<const std::uint8_t> bytes);

// Whether the census shows a damaged bitshuf file, as findkey tells one:
// other files hold a balanced block at one place in 40.
bool ShowsBitshufBehindDamage(const BoundaryCensus& census);

enum class FindingKind {
  CarriageReturnsRemoved,  // Count: one before every LF, added by a text-mode transfer
  CarriageReturnsRestored, // Count: lost before an LF by a text-mode transfer, put back
  PaddingRemoved,          // Damaged: the pad; Value: its byte
  CutAtEndOfText,          // Damaged.First: where a text-mode copy stopped, at a 0x1A
  ByteLost,                // Damaged: where; Plain: the block's plain bytes, or the byte chosen
  ByteExtra,               // Damaged: the byte removed; Plain as for ByteLost
  ByteChanged,             // Damaged: the byte; Plain as for ByteLost
  BlockUncertain,          // bitshuf: Count plain bytes of Plain may be wrong
  BlocksLost,              // bitshuf: Damaged; Blocks; Plain.First: where they would stand
  SectorsLost,             // the same, with Damaged a run of 0x00: an unreadable sector
  BlockCutShort,           // bitshuf: Damaged holds less than a block at the end
  RestLost,                // bytesub: Damaged from there to the end; Plain the bytes lost
  RestUncertain,           // bytesub: the same, kept as deciphered: they may be right
  NotText,                 // bytesub: the plain bytes are not text: nothing judged
  EndsOnClosedBlock,       // bitshuf: Blocks: the final block is no last block: cut short
  CutInsideText,           // bytesub: no 0x1A, and the text stops inside a line: cut short
  StretchUncertain,        // bytesub: Damaged, Plain: kept as deciphered behind a sector, or
                           // (Value 1) where the text does not fit the rest of it
};

struct Finding {
  FindingKind Kind = FindingKind::BlocksLost;
  ByteRange Damaged; // offsets in the damaged file
  ByteRange Plain;   // offsets in the plain file written
  ByteRange Blocks;  // bitshuf blocks, counted from 1
  std::uint64_t Count = 0;
  std::uint8_t Value = 0;
};

// One line of the report, e.g. "bytes 5,120 to 5,631: an unreadable sector
// (block 11): its plain bytes are lost".
std::string DescribeFinding(const Finding& finding);

// --- The transfer damage, undone without a key.

struct TransferRepair {
  std::vector<std::uint8_t> Bytes; // the enciphered bytes without the transfer's damage
  std::vector<Finding> Findings;
  // Offsets, in the damaged file, of the bytes taken out before Bytes.size(),
  // ascending: how an offset of Bytes maps back to the damaged file.
  std::vector<std::uint64_t> Removed;
  bool CutAtEndOfText = false; // nothing beyond the end arrived
  bool HoldsEndOfText = false; // the damaged file holds a 0x1A: no text-mode copy stopped early

  // The offset in the damaged file of byte `offset` of Bytes.
  std::uint64_t MapToDamaged(std::uint64_t offset) const;
};

TransferRepair RepairTransfer(std::span<const std::uint8_t> damaged, CipherFormat format);

// --- The repairs under the key.

struct RescueResult {
  std::vector<std::uint8_t> Plain;
  std::vector<Finding> Findings; // the transfer's first, then in stream order
  std::uint64_t Uncertain = 0;   // plain bytes written that may be wrong
  std::uint64_t Lost = 0;        // plain bytes known to be lost
  // bitshuf: blocks lost whole, whose plain bytes cannot be counted, and the
  // least and most plain bytes they held.
  std::uint64_t LostBlocks = 0;
  std::uint64_t LostLeast = 0;
  std::uint64_t LostMost = 0;
  bool EndMissing = false; // the file was cut: whatever followed is lost, uncounted
  bool Unjudged = false;   // bytesub: the plain bytes are not text, so not known to be right

  bool Whole() const {
    return Uncertain == 0 && Lost == 0 && LostBlocks == 0 && !EndMissing && !Unjudged;
  }
};

RescueResult RepairBitshuf(const TransferRepair& transfer, std::uint32_t key);
RescueResult RepairBytesub(const TransferRepair& transfer, std::uint32_t key);

// The summary line: "29,513 of 30,000 plain bytes restored; 487 lost".
std::string DescribeSummary(const RescueResult& result);

// --- Finding the key when it is not known.

// The bytes a key search of a damaged bitshuf file looks at: the first run
// of whole, balanced blocks (at least three where the file has them), and
// which block of the stream the run starts with.
struct BitshufSearchSample {
  std::span<const std::uint8_t> Bytes; // empty: no balanced block at all
  bool Whole = false;                  // the run reaches the end of the file
  std::uint64_t FirstBlock = 0;        // from 0
};

BitshufSearchSample FindBitshufSearchSample(std::span<const std::uint8_t> bytes);

// The key class of the stream whose block `block` (from 0) is permuted
// under a state of class `blockClass`: a search of a sample that starts
// there finds the block's class, not the key's.
std::uint32_t FindKeyOfBlockClass(std::uint32_t blockClass, std::uint64_t block);

// The opposite: the class of block `block`'s state under the key.
std::uint32_t FindBlockClassOfKey(std::uint32_t key, std::uint64_t block);

// --- rescue's steps, for the program and the page alike.

// The repair of the format's own kind under the key.
RescueResult RepairUnderKey(const TransferRepair& transfer, CipherFormat format, std::uint32_t key);

// The bytes a key search for the repair reads: for bytesub the start of the
// bytes with the transfer's damage undone, for bitshuf `run`, the first run
// of balanced blocks in them.
keysearch::Sample FindRepairSearchSample(const TransferRepair& transfer, CipherFormat format,
                                         const BitshufSearchSample& run);

// Whether plain bytes known from the file's start say anything of that
// sample: not when a bitshuf run starts past the first block.
bool TakesKnownBytes(CipherFormat format, const BitshufSearchSample& run);

// Whether not a plain byte came back from a file that held some: the key
// is probably wrong, and nothing is worth writing.
bool RestoresNothing(const TransferRepair& transfer, const RescueResult& result);

// The report, a line for each: a warning when not a byte was restored, each
// finding, and the summary last.
std::vector<std::string> DescribeReport(const TransferRepair& transfer, const RescueResult& result);

} // namespace repair
