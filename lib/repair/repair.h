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
#include <memory>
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

// FindSectorRuns over bytes seen a piece at a time: the runs from the
// first one's start to the last one's end, and every run when `keepAll`.
class SectorRunScan {
public:
  explicit SectorRunScan(std::size_t least = LeastSectorRun, bool keepAll = false)
      : Least(least), KeepAll(keepAll) {}

  // The next `count` bytes, the first at `offset`.
  void Scan(const std::uint8_t* bytes, std::size_t count, std::uint64_t offset);
  // Once the whole stretch is scanned; nothing without a run.
  std::optional<ByteRange> Finish();

  std::vector<ByteRange> Runs; // every run, with keepAll

private:
  void CloseRun();

  std::size_t Least;
  bool KeepAll;
  std::uint64_t RunStart = 0;
  std::uint64_t RunLength = 0;
  std::optional<ByteRange> Span;
};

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
  bool EveryBlockInPlace = false; // whole blocks, every one balanced where the start puts it
};

BoundaryCensus CountBalancedBehindDamage(std::span<const std::uint8_t> bytes);

// Whether the census shows a damaged bitshuf file, as findkey tells one:
// other files hold a balanced block at one place in 40.
bool ShowsBitshufBehindDamage(const BoundaryCensus& census);

// Whether the file may be one bitshuf block with a byte lost or added,
// which the census cannot tell: 511 or 513 bytes whose one bits allow it.
// Noise of that length does one time in nine, so such a file is tried as
// bitshuf under a key, and taken for it only when RestoresOneBlock.
bool MayBeOneDamagedBlock(std::span<const std::uint8_t> bytes);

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
  RestUncertain,           // bytesub: the same, kept as deciphered: they may be right (Value 1:
                           // noise, as a lost or an extra byte leaves, and their count too)
  NotText,                 // bytesub: the plain bytes are not text: nothing judged
  EndsOnClosedBlock,       // bitshuf: Blocks: the final block is no last block: cut short
  CutInsideText,           // bytesub: no 0x1A, and the text stops inside a line: cut short
  StretchUncertain,        // bytesub: Damaged, Plain: kept as deciphered behind a sector, or
                           // (Value 1) where the text does not fit the rest of it
  LastByteUncertain,       // bytesub: Damaged, Plain: a last byte alone behind the last line end
  CutAtSector,             // bytesub: whole sectors, and the text stops inside a line: cut short
  ReturnsInDoubt,          // bytesub: Count LFs, all behind a CR, too few to tell: Damaged the
                           // first CR; Plain: the bytes from there, kept as deciphered
  TextTooShort,            // bytesub: Damaged, Plain: the whole text, too short for its own
                           // pairs to show damage: kept as deciphered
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
  // Undone a piece at a time: the bytes undone and handed on, not in Bytes.
  std::uint64_t Passed = 0;
  std::vector<Finding> Findings;
  // Offsets, in the damaged file, of the bytes taken out before Bytes.size(),
  // ascending: how an offset of Bytes maps back to the damaged file.
  std::vector<std::uint64_t> Removed;
  bool CutAtEndOfText = false; // nothing beyond the end arrived
  bool HoldsEndOfText = false; // the damaged file holds a 0x1A: no text-mode copy stopped early

  // The offset in the damaged file of byte `offset` of Bytes.
  std::uint64_t MapToDamaged(std::uint64_t offset) const;

  std::uint64_t UndoneSize() const { return Passed + Bytes.size(); }
};

TransferRepair RepairTransfer(std::span<const std::uint8_t> damaged, CipherFormat format);

// What undoing the transfer damage needs to know of the whole file, counted
// over its pieces in order: its length, its line feeds, whether it holds a
// 0x1A, and its last record.
class TransferCensus {
public:
  static constexpr std::size_t TailSize = 128; // a record: the longest pad
  void Count(std::span<const std::uint8_t> piece);

private:
  friend class TransferUndo;
  std::uint64_t Size = 0;
  std::uint64_t LineFeeds = 0;
  std::uint64_t FirstLineFeed = 0; // its offset, when LineFeeds > 0
  bool StrayLineFeed = false;      // an LF not behind a CR
  bool HoldsEndOfText = false;
  std::uint8_t Previous = 0;
  std::vector<std::uint8_t> Tail; // the last TailSize bytes at most
};

// The transfer damage undone a piece at a time, as the census of the whole
// file decides: the same bytes and findings as RepairTransfer, without the
// whole file in memory.
class TransferUndo {
public:
  TransferUndo(const TransferCensus& census, CipherFormat format);

  // The findings and the flags, known from the census; Removed and Passed
  // grow as the pieces are undone, and Bytes stays empty.
  const TransferRepair& Transfer() const { return Repair; }
  TransferRepair TakeTransfer() { return std::move(Repair); }

  // Appends to `undone` the next piece of the damaged file (the one counted,
  // again from its start) without the transfer's damage.
  void Undo(std::span<const std::uint8_t> piece, std::vector<std::uint8_t>& undone);
  // The same, into Transfer().Bytes: the undone file held whole.
  void Keep(std::span<const std::uint8_t> piece);
  // After the last piece.
  void Finish(std::vector<std::uint8_t>& undone);
  void FinishKept();

private:
  void UndoInto(std::span<const std::uint8_t> piece, std::vector<std::uint8_t>& undone);
  void FinishInto(std::vector<std::uint8_t>& undone);

  TransferRepair Repair;
  std::uint64_t KeptSize = 0; // of the damaged file: what is not the pad taken off
  std::uint64_t UndoneSize = 0;
  bool RemoveReturns = false;
  std::uint64_t Offset = 0;   // in the damaged file, of the next byte
  bool PendingReturn = false; // a CR at Offset - 1, held until the next byte tells
};

// --- Files read and written where they stand.

// The bytes of a file held elsewhere (the page's chosen file), read where a
// repair asks for them: bytes offset..offset+count-1, inside the file.
class ByteReader {
public:
  virtual ~ByteReader() = default;
  virtual void Read(std::uint64_t offset, std::size_t count, std::uint8_t* out) const = 0;
};

// Bytes in memory, read as a ByteReader.
class HeldBytes final : public ByteReader {
public:
  explicit HeldBytes(std::span<const std::uint8_t> bytes) : Bytes(bytes) {}
  void Read(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override;

private:
  std::span<const std::uint8_t> Bytes;
};

// The bytes of a damaged file with the transfer's damage undone, read from
// the damaged file where they stand: `transfer`, once every piece is
// undone, tells which bytes were taken out.
class UndoneReader final : public ByteReader {
public:
  UndoneReader(const ByteReader& damaged, const TransferRepair& transfer)
      : Damaged(damaged), Transfer(transfer) {}
  void Read(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override;

private:
  const ByteReader& Damaged;
  const TransferRepair& Transfer;
};

// Where a repair writes its plain bytes, in order, once they are final, and
// reads them back to learn the text from: memory, or the page's download.
class PlainStore {
public:
  virtual ~PlainStore() = default;
  virtual void Append(std::span<const std::uint8_t> bytes) = 0;
  // Bytes offset..offset+count-1 of those appended.
  virtual void Read(std::uint64_t offset, std::size_t count, std::uint8_t* out) const = 0;
};

// Plain bytes kept in memory.
class HeldPlain final : public PlainStore {
public:
  void Append(std::span<const std::uint8_t> bytes) override;
  void Read(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override;

  std::vector<std::uint8_t> Bytes;
};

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
  // bytesub: noise to the end, as a lost or an extra byte no repair found
  // leaves: the plain file may be a byte or more short or long.
  bool LengthUncertain = false;
  // Plain bytes handed out a window at a time, no longer in Plain.
  std::uint64_t Handed = 0;

  // The plain bytes written, those handed out included.
  std::uint64_t PlainSize() const { return Handed + Plain.size(); }

  bool Whole() const {
    return Uncertain == 0 && Lost == 0 && LostBlocks == 0 && !EndMissing && !Unjudged &&
           !LengthUncertain;
  }
};

RescueResult RepairBitshuf(const TransferRepair& transfer, std::uint32_t key);

// Whether a bitshuf repair of a file that MayBeOneDamagedBlock restored its
// block as the stream's last block, nothing lost: under a wrong key, or of
// another file, one repair in thousands passes the check as a last block.
bool RestoresOneBlock(const RescueResult& result);

// Whether the file, its transfer's damage undone, may be a bitshuf file cut
// at its first 0x1A behind its first block, which identification cannot
// tell: one balanced block and less than a block behind it, no 0x1A. Tried
// as bitshuf under a key, it is taken for it when RestoresBlockBeforeCut.
bool MayBeCutBehindOneBlock(const TransferRepair& transfer);
bool RestoresBlockBeforeCut(const RescueResult& result);
RescueResult RepairBytesub(const TransferRepair& transfer, std::uint32_t key);
// The same, the undone bytes (transfer.UndoneSize() of them) read from
// `undone` where the repair needs them, and the plain bytes handed to
// `plain` as they are final (the result's Handed), none held whole.
RescueResult RepairBytesub(const TransferRepair& transfer, const ByteReader& undone,
                           PlainStore& plain, std::uint32_t key);

// The bitshuf repair of undone bytes handed in a piece at a time: it holds
// a window of them, the damage it is crossing, and the plain bytes made
// since they were last taken out of Result().Plain. RepairBitshuf is this
// over the whole file.
class BitshufWindow {
public:
  // `transfer` outlives the repair; its Removed may grow as pieces are
  // undone, ahead of the bytes handed in.
  BitshufWindow(const TransferRepair& transfer, std::uint32_t key);
  ~BitshufWindow();
  BitshufWindow(const BitshufWindow&) = delete;
  BitshufWindow& operator=(const BitshufWindow&) = delete;

  void Feed(std::span<const std::uint8_t> undone);
  // After the last piece: the result is complete.
  void Finish();
  RescueResult& Result();
  const RescueResult& Result() const;

private:
  std::unique_ptr<class BitshufRepairer> Repairer;
};

// A repair of a damaged file that never holds it whole: the file is counted
// a piece at a time, then handed in again from its start, piece by piece,
// and the plain bytes go to `plain` as they come. The same plain bytes,
// findings and verdict as RepairTransfer and RepairUnderKey. bytesub's
// repair reads the undone bytes again from `damaged` where it needs them,
// at Finish.
class WindowRepair {
public:
  WindowRepair(CipherFormat format, std::uint32_t key, const ByteReader& damaged,
               PlainStore& plain);
  ~WindowRepair();
  WindowRepair(const WindowRepair&) = delete;
  WindowRepair& operator=(const WindowRepair&) = delete;

  // The first pass, over every piece in order.
  void Count(std::span<const std::uint8_t> piece);
  // The second, over the same pieces again.
  void Repair(std::span<const std::uint8_t> piece);
  void Finish();

  // Once the second pass has begun (Repair or Finish).
  const TransferRepair& Transfer() const;
  // Complete after Finish: its plain bytes all handed to `plain`.
  const RescueResult& Result() const;

private:
  void Start();
  void HandPlain();

  CipherFormat Format;
  std::uint32_t Key;
  const ByteReader& Damaged;
  PlainStore& Plain;
  TransferCensus Census;
  std::optional<TransferUndo> Undo;
  std::optional<BitshufWindow> Bitshuf;
  std::vector<std::uint8_t> Undone;
  RescueResult BytesubResult;
};

// The summary line: "29,513 of 30,000 plain bytes restored; 487 lost".
std::string DescribeSummary(const RescueResult& result);

// --- Finding the key when it is not known.

// The bytes a key search of a damaged bitshuf file looks at: the longest
// run of whole, balanced blocks, without a block at either edge that may
// have been read across damage, and which block of the stream the run
// starts with.
struct BitshufSearchSample {
  std::span<const std::uint8_t> Bytes; // empty: no balanced block at all
  bool Whole = false;           // fewer bytes than a block follow: its final block may be the last
  std::uint64_t FirstBlock = 0; // from 0
};

BitshufSearchSample FindBitshufSearchSample(std::span<const std::uint8_t> bytes);

// FindBitshufSearchSample's scan, over bytes that may come a window at a
// time: each Scan decides the offsets from Next on that the bytes handed
// (`count` of them, offset `base`, from Next or before) tell, all of them
// when `final`; the caller keeps its bytes from Next on.
class BitshufSampleScan {
public:
  void Scan(const std::uint8_t* bytes, std::uint64_t base, std::size_t count, bool final);
  // The sample of the file of `size` bytes once scanned, its bytes the
  // scan's copy.
  BitshufSearchSample Take(std::uint64_t size) const;

  struct Run {
    std::uint64_t At = 0;
    std::size_t Count = 0;           // blocks
    std::vector<std::uint8_t> Bytes; // a copy of them
  };
  // The run the sample takes.
  const Run& Chosen() const;

  std::uint64_t Next = 0; // the first offset not decided
  bool Done = false;      // no later run can keep more

private:
  Run Longest;              // the longest run, whole
  Run Trusted;              // the run that keeps the most blocks, without those in doubt
  std::size_t Ones = 0;     // the ones of the block at OnesAt - 1
  std::uint64_t OnesAt = 0; // 0: none counted
};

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

// The sample a key search for a repair reads (FindRepairSearchSample,
// with FindBitshufSearchSample's run for bitshuf) of a damaged file that is
// never held whole: counted, then handed in again, piece by piece, as
// WindowRepair takes it.
class WindowSample {
public:
  explicit WindowSample(CipherFormat format) : Format(format) {}

  void Count(std::span<const std::uint8_t> piece) { Census.Count(piece); }
  void Take(std::span<const std::uint8_t> piece);
  void Finish();

  // After Finish; into bytes held here.
  const BitshufSearchSample& Run() const { return FoundRun; }
  keysearch::Sample Sample() const { return FindRepairSearchSample(Start, Format, FoundRun); }

private:
  void Scan(bool final);

  CipherFormat Format;
  TransferCensus Census;
  std::optional<TransferUndo> Undo;
  TransferRepair Start;           // the undone file's start, enough to tell the sample's end
  std::vector<std::uint8_t> Held; // bitshuf: undone bytes from Base on
  std::uint64_t Base = 0;
  BitshufSampleScan RunScan;
  BitshufSearchSample FoundRun;
};

} // namespace repair
