#include "repair.h"

namespace repair {

namespace {

// The runs of one byte value, any.
std::vector<ByteRange> FindRuns(std::span<const std::uint8_t> bytes, std::size_t least) {
  std::vector<ByteRange> runs;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = at;
    while (end < bytes.size() && bytes[end] == bytes[at]) {
      ++end;
    }
    if (end - at >= least) {
      runs.push_back({at, end});
    }
    at = end;
  }
  return runs;
}

} // namespace

void SectorRunScan::Scan(const std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
  for (std::size_t at = 0; at < count; ++at) {
    if (bytes[at] != 0) {
      CloseRun();
    } else if (RunLength++ == 0) {
      RunStart = offset + at;
    }
  }
}

std::optional<ByteRange> SectorRunScan::Finish() {
  CloseRun();
  return Span;
}

void SectorRunScan::CloseRun() {
  if (RunLength >= Least) {
    const ByteRange run{RunStart, RunStart + RunLength};
    Span = ByteRange{Span ? Span->First : run.First, run.End};
    if (KeepAll) {
      Runs.push_back(run);
    }
  }
  RunLength = 0;
}

std::vector<ByteRange> FindSectorRuns(std::span<const std::uint8_t> bytes, std::size_t least) {
  SectorRunScan scan(least, true);
  scan.Scan(bytes.data(), bytes.size(), 0);
  scan.Finish();
  return std::move(scan.Runs);
}

std::vector<ByteRange> FindFilledSectorRuns(std::span<const std::uint8_t> bytes,
                                            std::size_t least) {
  return FindRuns(bytes, least);
}

} // namespace repair
