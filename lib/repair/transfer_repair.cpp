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

  // A pad of 0x1A or 0x00 up to a whole record: shorter than a record, or it
  // would be a whole record of its own (an unreadable sector is 0x00 too).
  std::size_t padRun = 0;
  std::uint8_t padByte = 0;
  if (size > 0 && size % RecordSize == 0 &&
      (damaged.back() == EndOfText || damaged.back() == 0x00)) {
    padByte = damaged.back();
    while (padRun < size && damaged[size - 1 - padRun] == padByte) {
      ++padRun;
    }
    if (padRun >= RecordSize) {
      padRun = 0;
    }
  }

  // A carriage return before every line feed: a transfer added them.
  const std::span<const std::uint8_t> body = damaged.first(size - padRun);
  std::size_t returns = 0;
  bool removeReturns = AllLineFeedsAfterReturns(body, returns);
  const auto fitsBlocks = [](std::size_t length) { return length % keys::BlockSize == 0; };
  if (removeReturns && returns < LeastAddedReturns) {
    // Few line feeds: take the returns out only where that makes whole blocks.
    removeReturns = format == CipherFormat::Bitshuf && !fitsBlocks(body.size()) &&
                    (fitsBlocks(body.size() - returns) || fitsBlocks(size - returns));
  }

  // How much of the pad to take off: for bitshuf, as much as leaves whole
  // blocks, where some amount does.
  std::size_t strip = padRun >= LeastPad ? padRun : 0;
  if (format == CipherFormat::Bitshuf && padRun > 0) {
    const std::size_t kept = size - (removeReturns ? returns : 0);
    for (std::size_t s = 1; s <= padRun; ++s) {
      if (fitsBlocks(kept - s)) {
        strip = s;
        break;
      }
    }
    if (fitsBlocks(kept)) {
      strip = 0;
    }
  }

  const std::span<const std::uint8_t> kept = damaged.first(size - strip);
  repair.Bytes.reserve(kept.size());
  for (std::size_t at = 0; at < kept.size(); ++at) {
    if (removeReturns && kept[at] == CarriageReturn && at + 1 < kept.size() &&
        kept[at + 1] == LineFeed) {
      repair.Removed.push_back(at);
      continue;
    }
    repair.Bytes.push_back(kept[at]);
  }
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
    finding.Value = padByte;
    repair.Findings.push_back(finding);
  }

  // A copy in text mode stops at the first 0x1A: a bitshuf file that ends
  // inside a block without holding one, or a long file without one.
  const bool anyEnd = std::find(damaged.begin(), damaged.end(), EndOfText) != damaged.end();
  const bool cut = !anyEnd && !repair.Bytes.empty() &&
                   (format == CipherFormat::Bitshuf ? !fitsBlocks(repair.Bytes.size())
                                                    : repair.Bytes.size() >= LeastCutLength);
  if (cut) {
    repair.CutAtEndOfText = true;
    Finding finding;
    finding.Kind = FindingKind::CutAtEndOfText;
    finding.Damaged = {size, size};
    repair.Findings.push_back(finding);
  }
  return repair;
}

} // namespace repair
