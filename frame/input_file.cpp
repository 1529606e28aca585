#include "input_file.h"

#include <algorithm>
#include <limits>

#include "platform.h"

namespace frame {

InputFile ReadInputFile(const std::string& path, std::size_t limit) {
  InputFile file;
  int handle = platform::StandardInput;
  const bool named = !path.empty() && path != "-";
  if (named) {
    const platform::OpenResult opened = platform::OpenReadHandle(path.c_str());
    if (opened.ErrorNumber != 0) {
      file.Problem = path + ": " + platform::DescribeError(opened.ErrorNumber);
      return file;
    }
    handle = opened.Handle;
  }
  file.Permissions = platform::ReadPermissions(handle);
  // Grown a piece at a time, so that a short file takes little memory
  // whatever the limit.
  constexpr std::size_t Piece = std::size_t{1} << 20;
  const std::size_t wanted = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::size_t got = 0;
  for (;;) {
    const std::size_t room = std::min(Piece, wanted - got);
    file.Bytes.resize(got + room);
    const platform::SystemResult read = platform::ReadHandle(handle, file.Bytes.data() + got, room);
    if (read.ErrorNumber != 0) {
      file.Problem = (named ? path : std::string("standard input")) + ": " +
                     platform::DescribeError(read.ErrorNumber);
      break;
    }
    got += read.Count;
    if (read.Count == 0 || got == wanted) {
      break;
    }
  }
  if (named) {
    platform::CloseHandle(handle);
  }
  file.Whole = got <= limit;
  file.Bytes.resize(std::min(got, limit));
  return file;
}

InputFile ReadWholeFile(const std::string& path) {
  return ReadInputFile(path, std::numeric_limits<std::size_t>::max());
}

} // namespace frame
