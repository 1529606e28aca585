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

// The most bytes a file read whole may hold: 2 GiB less one byte, the
// largest file DOS keeps on its disks (FAT16), where the enciphered files
// were kept. Input that goes on past it is no such file but one that never
// ends (/dev/zero, an endless pipe): it is refused before it fills the
// memory.
inline constexpr std::size_t LargestWholeFile = std::size_t{0x7FFFFFFF};

struct InputFile {
  std::vector<std::uint8_t> Bytes;
  bool Whole = false;   // Bytes are all the input holds, not only its start
  std::string Problem;  // what failed, when opening or reading failed
  int Permissions = -1; // of a regular file, as platform::ReadPermissions gives them
};

// Reads at most `limit` bytes of the file at `path`; whether more follow is
// told by reading one byte more.
InputFile ReadInputFile(const std::string& path, std::size_t limit);

// The whole file, of at most `most` bytes: a longer one is a Problem, told
// by its size before anything is read where the system knows it.
InputFile ReadWholeFile(const std::string& path, std::size_t most = LargestWholeFile);

} // namespace frame
