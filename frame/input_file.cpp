#include "input_file.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "lib/keysearch/keysearch.h"
#include "platform.h"

namespace frame {

namespace {

constexpr std::size_t Piece = std::size_t{1} << 20;

struct ReadBytes {
  std::vector<std::uint8_t> Bytes;
  int ErrorNumber = 0;
};

// Reads until the end of input or `wanted` bytes. The first buffer is
// `first` bytes (a regular file's size and one byte more: its end is then
// read into it too); what does not fit goes to pieces joined once at the
// end. A buffer that grew by copying itself would hold three times the
// bytes for a moment, and up to twice after.
ReadBytes ReadUpTo(int handle, std::size_t wanted, std::size_t first) {
  std::vector<std::vector<std::uint8_t>> pieces;
  std::size_t got = 0;
  std::size_t used = 0; // of the last piece
  ReadBytes read;
  while (got < wanted) {
    if (pieces.empty() || used == pieces.back().size()) {
      pieces.emplace_back(std::min(pieces.empty() ? first : Piece, wanted - got));
      used = 0;
    }
    std::vector<std::uint8_t>& piece = pieces.back();
    const platform::SystemResult result =
        platform::ReadHandle(handle, piece.data() + used, piece.size() - used);
    if (result.ErrorNumber != 0) {
      read.ErrorNumber = result.ErrorNumber;
      break;
    }
    if (result.Count == 0) {
      break;
    }
    used += result.Count;
    got += result.Count;
  }
  if (pieces.empty()) {
    return read;
  }
  pieces.back().resize(used);
  if (pieces.size() == 1) {
    read.Bytes = std::move(pieces.front());
    return read;
  }
  read.Bytes.reserve(got);
  for (std::vector<std::uint8_t>& piece : pieces) {
    read.Bytes.insert(read.Bytes.end(), piece.begin(), piece.end());
    std::vector<std::uint8_t>().swap(piece);
  }
  return read;
}

std::string DescribeTooLong(std::size_t most) {
  return "more than " + keysearch::FormatCount(most) +
         " bytes, the most a file read whole may hold: an input that never ends?";
}

// At most `limit` bytes; with `refuseLonger`, more is a Problem.
InputFile ReadFile(const std::string& path, std::size_t limit, bool refuseLonger) {
  InputFile file;
  int handle = platform::StandardInput;
  const bool named = !path.empty() && path != "-";
  const std::string name = named ? path : std::string("standard input");
  if (named) {
    const platform::OpenResult opened = platform::OpenReadHandle(path.c_str());
    if (opened.ErrorNumber != 0) {
      file.Problem = path + ": " + platform::DescribeError(opened.ErrorNumber);
      return file;
    }
    handle = opened.Handle;
  }
  file.Permissions = platform::ReadPermissions(handle);
  const std::size_t wanted = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  // A regular file's size is known before it is read: held in one buffer
  // of that size, and refused at once when too long.
  const std::optional<std::uint64_t> size = platform::ReadFileSize(handle);
  std::size_t first = Piece;
  if (size) {
    first = static_cast<std::size_t>(std::min<std::uint64_t>(*size, wanted - 1) + 1);
  }
  if (refuseLonger && size && *size > limit) {
    file.Problem = name + ": " + DescribeTooLong(limit);
  } else {
    ReadBytes read = ReadUpTo(handle, wanted, first);
    file.Bytes = std::move(read.Bytes);
    if (read.ErrorNumber != 0) {
      file.Problem = name + ": " + platform::DescribeError(read.ErrorNumber);
    }
  }
  if (named) {
    platform::CloseHandle(handle);
  }
  file.Whole = file.Bytes.size() <= limit;
  if (!file.Whole) {
    file.Bytes.resize(limit);
    if (refuseLonger) {
      file.Problem = name + ": " + DescribeTooLong(limit);
      std::vector<std::uint8_t>().swap(file.Bytes);
    }
  }
  return file;
}

} // namespace

InputFile ReadInputFile(const std::string& path, std::size_t limit) {
  return ReadFile(path, limit, false);
}

InputFile ReadWholeFile(const std::string& path, std::size_t most) {
  return ReadFile(path, most, true);
}

} // namespace frame
