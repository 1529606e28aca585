#include "repair.h"

namespace repair {

namespace {

std::vector<ByteRange> FindRuns(std::span<const std::uint8_t> bytes, std::size_t least,
                                bool zerosOnly) {
  std::vector<ByteRange> runs;
  for (std::size_t at = 0; at < bytes.size();) {
    if (zerosOnly && bytes[at] != 0) {
      ++at;
      continue;
    }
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

std::vector<ByteRange> FindSectorRuns(std::span<const std::uint8_t> bytes, std::size_t least) {
  return FindRuns(bytes, least, true);
}

std::vector<ByteRange> FindFilledSectorRuns(std::span<const std::uint8_t> bytes,
                                            std::size_t least) {
  return FindRuns(bytes, least, false);
}

} // namespace repair
