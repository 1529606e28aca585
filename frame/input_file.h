// Reading a program's input file into memory: a named file, or the standard
// input for "-" (and, for findkey, no name at all).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace frame {

// The head of the report of a file that cannot be read: "cannot read: why".
inline constexpr std::string_view ReadFailure = "cannot read";

struct InputFile {
  std::vector<std::uint8_t> Bytes;
  bool Whole = false;   // Bytes are all the input holds, not only its start
  std::string Problem;  // what failed, when opening or reading failed
  int Permissions = -1; // of a regular file, as platform::ReadPermissions gives them
};

// Reads at most `limit` bytes of the file at `path`; whether more follow is
// told by reading one byte more.
InputFile ReadInputFile(const std::string& path, std::size_t limit);

// The whole file.
InputFile ReadWholeFile(const std::string& path);

} // namespace frame
