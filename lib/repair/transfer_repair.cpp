#include <algorithm>

#include "lib/keys/keys.h"
#include "repair.h"

namespace repair {

namespace {

constexpr std::uint8_t CarriageReturn = 0x0D;
constexpr std::uint8_t LineFeed = 0x0A;
constexpr std::uint8_t EndOfText = 0x1A; // the end of a text file to DOS and CP/M
constexpr std::size_t RecordSize = 128;  // what record-based systems pad a file to

// Enciphered bytes are spread like noise, so each of these shows a
// transfer's hand, not chance: an LF that is not behind a CR happens to
// stand there once in 256; three of them, once in 2^24.
constexpr std::size_t LeastAddedReturns = 3;
// A pad of two equal bytes ends a noise-like file once in 65536.
constexpr std::size_t LeastPad = 2;
// Noise holds a 0x1A every 256 bytes: none in this many bytes happens once
// in 10,000 (e^-9.4); a copy that stopped at the first one always ends so.
// A bitshuf file says more: it ends inside a block.
constexpr std::size_t LeastCutLength = 2400;

static_assert(TransferCensus::TailSize == RecordSize);

bool FitsBlocks(std::uint64_t length) { return length % keys::BlockSize == 0; }

// A pad of 0x1A or 0x00 at the end, up to a whole record.
struct Pad {
  std::size_t Run = 0;
  std::uint8_t Byte = 0;
};

// The pad is shorter than a record, or it would be a whole record of its
// own (an unreadable sector is 0x00 too). `tail` is the file's last record
// or less, of `size` bytes in all.
Pad FindPad(std::span<const std::uint8_t> tail, std::uint64_t size) {
  Pad pad;
  if (size > 0 && size % RecordSize == 0 && (tail.back() == EndOfText || tail.back() == 0x00)) {
    pad.Byte = tail.back();
    while (pad.Run < tail.size() && tail[tail.size() - 1 - pad.Run] == pad.Byte) {
      ++pad.Run;
    }
    if (pad.Run >= RecordSize) {
      pad.Run = 0;
    }
  }
  return pad;
}

// Whether a transfer added a carriage return before every line feed: the
// file holds `returns` line feeds, all behind a CR when `allAfterReturns`;
// it is `size` bytes long, `bodySize` without its pad.
bool FindAddedReturns(bool allAfterReturns, std::uint64_t returns, std::uint64_t bodySize,
                      std::uint64_t size, CipherFormat format) {
  const bool added = allAfterReturns && returns > 0;
  if (added && returns < LeastAddedReturns) {
    // Few line feeds: take the returns out only where that makes whole blocks.
    return format == CipherFormat::Bitshuf && !FitsBlocks(bodySize) &&
           (FitsBlocks(bodySize - returns) || FitsBlocks(size - returns));
  }
  return added;
}

// How much of the pad to take off: for bitshuf, as much as leaves whole
// blocks, where some amount does; `kept` is the size without the returns
// taken out.
std::size_t ChoosePadStrip(const Pad& pad, std::uint64_t kept, CipherFormat format) {
  std::size_t strip = pad.Run >= LeastPad ? pad.Run : 0;
  if (format == CipherFormat::Bitshuf && pad.Run > 0) {
    for (std::size_t s = 1; s <= pad.Run; ++s) {
      if (FitsBlocks(kept - s)) {
        strip = s;
        break;
      }
    }
    if (FitsBlocks(kept)) {
      strip = 0;
    }
  }
  return strip;
}

// A copy in text mode stops at the first 0x1A: a bitshuf file that ends
// inside a block without holding one, or a long file without one.
bool IsCutAtEndOfText(bool anyEnd, std::uint64_t repairedSize, CipherFormat format) {
  return !anyEnd && repairedSize > 0 &&
         (format == CipherFormat::Bitshuf ? !FitsBlocks(repairedSize)
                                          : repairedSize >= LeastCutLength);
}

} // namespace

std::uint64_t TransferRepair::MapToDamaged(std::uint64_t offset) const {
  // The i-th removal stands before byte Removed[i] - i of Bytes.
  std::size_t low = 0;
  std::size_t high = Removed.size();
  while (low < high) {
    const std::size_t middle = (low + high) / 2;
    if (Removed[middle] - middle <= offset) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return offset + low;
}

void TransferCensus::Count(std::span<const std::uint8_t> piece) {
  for (std::size_t at = 0; at < piece.size(); ++at) {
    const std::uint8_t byte = piece[at];
    if (byte == LineFeed) {
      if (LineFeeds++ == 0) {
        FirstLineFeed = Size + at;
      }
      StrayLineFeed = StrayLineFeed || Size + at == 0 || Previous != CarriageReturn;
    } else if (byte == EndOfText) {
      HoldsEndOfText = true;
    }
    Previous = byte;
  }
  Size += piece.size();
  const std::size_t last = std::min(piece.size(), TailSize);
  Tail.insert(Tail.end(), piece.end() - static_cast<std::ptrdiff_t>(last), piece.end());
  if (Tail.size() > TailSize) {
    Tail.erase(Tail.begin(), Tail.end() - static_cast<std::ptrdiff_t>(TailSize));
  }
}

TransferUndo::TransferUndo(const TransferCensus& census, CipherFormat format) {
  const std::uint64_t size = census.Size;
  const Pad pad = FindPad(census.Tail, size);
  const std::uint64_t returns = census.LineFeeds;
  // The pad holds no line feed: the census of the whole file is the body's.
  RemoveReturns = FindAddedReturns(!census.StrayLineFeed, returns, size - pad.Run, size, format);
  const std::size_t strip = ChoosePadStrip(pad, size - (RemoveReturns ? returns : 0), format);
  KeptSize = size - strip;
  // Every line feed kept stands behind a CR, which goes.
  UndoneSize = KeptSize - (RemoveReturns ? returns : 0);
  if (RemoveReturns) {
    Finding finding;
    finding.Kind = FindingKind::CarriageReturnsRemoved;
    finding.Count = returns;
    Repair.Findings.push_back(finding);
  }
  if (!RemoveReturns && format == CipherFormat::Bytesub && !census.StrayLineFeed && returns > 0 &&
      census.FirstLineFeed > 0) {
    // As a transfer leaves them, or by chance (one time in 256 for each):
    // bytesub cannot tell, so they stay, and the repair doubts what follows.
    Finding finding;
    finding.Kind = FindingKind::ReturnsInDoubt;
    finding.Count = returns;
    finding.Damaged = {census.FirstLineFeed - 1, census.FirstLineFeed};
    Repair.Findings.push_back(finding);
  }
  if (strip > 0) {
    Finding finding;
    finding.Kind = FindingKind::PaddingRemoved;
    finding.Damaged = {size - strip, size};
    finding.Value = pad.Byte;
    Repair.Findings.push_back(finding);
  }
  Repair.HoldsEndOfText = census.HoldsEndOfText;
  if (IsCutAtEndOfText(census.HoldsEndOfText, UndoneSize, format)) {
    Repair.CutAtEndOfText = true;
    Finding finding;
    finding.Kind = FindingKind::CutAtEndOfText;
    finding.Damaged = {size, size};
    Repair.Findings.push_back(finding);
  }
}

void TransferUndo::Undo(std::span<const std::uint8_t> piece, std::vector<std::uint8_t>& undone) {
  const std::size_t before = undone.size();
  UndoInto(piece, undone);
  Repair.Passed += undone.size() - before;
}

void TransferUndo::Keep(std::span<const std::uint8_t> piece) {
  // Room for the whole, once: grown piece by piece it would take up to twice.
  Repair.Bytes.reserve(static_cast<std::size_t>(UndoneSize));
  UndoInto(piece, Repair.Bytes);
}

void TransferUndo::Finish(std::vector<std::uint8_t>& undone) {
  const std::size_t before = undone.size();
  FinishInto(undone);
  Repair.Passed += undone.size() - before;
}

void TransferUndo::FinishKept() { FinishInto(Repair.Bytes); }

void TransferUndo::UndoInto(std::span<const std::uint8_t> piece,
                            std::vector<std::uint8_t>& undone) {
  const std::size_t before = undone.size();
  const std::size_t kept = static_cast<std::size_t>(
      std::min<std::uint64_t>(piece.size(), KeptSize - std::min(KeptSize, Offset)));
  if (!RemoveReturns) {
    undone.insert(undone.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(kept));
  } else {
    undone.reserve(before + kept);
    for (std::size_t at = 0; at < kept; ++at) {
      const std::uint8_t byte = piece[at];
      const std::uint64_t offset = Offset + at;
      if (PendingReturn) {
        PendingReturn = false;
        if (byte == LineFeed) {
          Repair.Removed.push_back(offset - 1);
        } else {
          undone.push_back(CarriageReturn);
        }
      }
      // The carriage return of each CR LF goes.
      if (byte == CarriageReturn && offset + 1 < KeptSize) {
        PendingReturn = true;
        continue;
      }
      undone.push_back(byte);
    }
  }
  Offset += piece.size();
}

void TransferUndo::FinishInto(std::vector<std::uint8_t>& undone) {
  if (PendingReturn) {
    PendingReturn = false;
    undone.push_back(CarriageReturn);
  }
}

TransferRepair RepairTransfer(std::span<const std::uint8_t> damaged, CipherFormat format) {
  TransferCensus census;
  census.Count(damaged);
  TransferUndo undo(census, format);
  undo.Keep(damaged);
  undo.FinishKept();
  return undo.TakeTransfer();
}

} // namespace repair
