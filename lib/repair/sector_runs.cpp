#include "repair.h"

namespace repair {

std::vector<ByteRange> FindSectorRuns(std::span<const std::uint8_t> bytes, std::size_t least) {
  std::vector<ByteRange> runs;
  for (std::size_t at = 0; at < bytes.size();) {
    if (bytes[at] != 0) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < bytes.size() && bytes[end] == 0) {
      ++end;
    }
    if (end - at >= least) {
      runs.push_back({at, end});
    }
    at = end;
  }
  return runs;
}

} // namespace repair
