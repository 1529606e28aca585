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

bool AllLineFeedsAfterReturns(std::span<const std::uint8_t> bytes, std::size_t& count) {
  count = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (bytes[at] != LineFeed) {
      continue;
    }
    if (at == 0 || bytes[at - 1] != CarriageReturn) {
      return false;
    }
    ++count;
  }
  return count > 0;
}

bool FitsBlocks(std::size_t length) { return length % keys::BlockSize == 0; }

// A pad of 0x1A or 0x00 at the end, up to a whole record.
struct Pad {
  std::size_t Run = 0;
  std::uint8_t Byte = 0;
};

// The pad is shorter than a record, or it would be a whole record of its
// own (an unreadable sector is 0x00 too).
Pad FindPad(std::span<const std::uint8_t> damaged) {
  const std::size_t size = damaged.size();
  Pad pad;
  if (size > 0 && size % RecordSize == 0 &&
      (damaged.back() == EndOfText || damaged.back() == 0x00)) {
    pad.Byte = damaged.back();
    while (pad.Run < size && damaged[size - 1 - pad.Run] == pad.Byte) {
      ++pad.Run;
    }
    if (pad.Run >= RecordSize) {
      pad.Run = 0;
    }
  }
  return pad;
}

// Whether a transfer added a carriage return before every line feed of
// `body` (the file without its pad, `size` bytes with it); `returns` counts
// them.
bool FindAddedReturns(std::span<const std::uint8_t> body, std::size_t size, CipherFormat format,
                      std::size_t& returns) {
  const bool added = AllLineFeedsAfterReturns(body, returns);
  if (added && returns < LeastAddedReturns) {
    // Few line feeds: take the returns out only where that makes whole blocks.
    return format == CipherFormat::Bitshuf && !FitsBlocks(body.size()) &&
           (FitsBlocks(body.size() - returns) || FitsBlocks(size - returns));
  }
  return added;
}

// How much of the pad to take off: for bitshuf, as much as leaves whole
// blocks, where some amount does; `kept` is the size without the returns
// taken out.
std::size_t ChoosePadStrip(const Pad& pad, std::size_t kept, CipherFormat format) {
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

// Copies `kept` into the repair's bytes, without the carriage return of
// each CR LF when `removeReturns`.
void CopyWithoutReturns(std::span<const std::uint8_t> kept, bool removeReturns,
                        TransferRepair& repair) {
  repair.Bytes.reserve(kept.size());
  for (std::size_t at = 0; at < kept.size(); ++at) {
    if (removeReturns && kept[at] == CarriageReturn && at + 1 < kept.size() &&
        kept[at + 1] == LineFeed) {
      repair.Removed.push_back(at);
      continue;
    }
    repair.Bytes.push_back(kept[at]);
  }
}

// A copy in text mode stops at the first 0x1A: a bitshuf file that ends
// inside a block without holding one, or a long file without one.
bool IsCutAtEndOfText(std::span<const std::uint8_t> damaged, std::size_t repairedSize,
                      CipherFormat format) {
  const bool anyEnd = std::find(damaged.begin(), damaged.end(), EndOfText) != damaged.end();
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

TransferRepair RepairTransfer(std::span<const std::uint8_t> damaged, CipherFormat format) {
  TransferRepair repair;
  const std::size_t size = damaged.size();
  const Pad pad = FindPad(damaged);
  std::size_t returns = 0;
  const bool removeReturns = FindAddedReturns(damaged.first(size - pad.Run), size, format, returns);
  const std::size_t strip = ChoosePadStrip(pad, size - (removeReturns ? returns : 0), format);
  CopyWithoutReturns(damaged.first(size - strip), removeReturns, repair);

  if (!repair.Removed.empty()) {
    Finding finding;
    finding.Kind = FindingKind::CarriageReturnsRemoved;
    finding.Count = repair.Removed.size();
    repair.Findings.push_back(finding);
  }
  if (strip > 0) {
    Finding finding;
    finding.Kind = FindingKind::PaddingRemoved;
    finding.Damaged = {size - strip, size};
    finding.Value = pad.Byte;
    repair.Findings.push_back(finding);
  }
  repair.HoldsEndOfText = std::find(damaged.begin(), damaged.end(), EndOfText) != damaged.end();
  if (IsCutAtEndOfText(damaged, repair.Bytes.size(), format)) {
    repair.CutAtEndOfText = true;
    Finding finding;
    finding.Kind = FindingKind::CutAtEndOfText;
    finding.Damaged = {size, size};
    repair.Findings.push_back(finding);
  }
  return repair;
}

} // namespace repair
