// The rescue program: its options, the damaged file read whole, the key
// searched for on threads when it is not given, the plain file written and
// the report of every repair and loss on standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "findkey_program.h"
#include "findkey_search.h"

namespace rescue {

// Exit statuses.
inline constexpr int ExitWhole = 0;   // the whole plain file was restored (or --help, --version)
inline constexpr int ExitDamaged = 1; // something is lost or uncertain, no key fits, or a read
                                      // or write failed
inline constexpr int ExitUsage = 2;   // the command line was refused
// And filter::ExitBrokenPipe, as the other programs end: the reader of
// standard output went away, on Windows.

struct ProgramOptions {
  findkey::FormatChoice Format = findkey::FormatChoice::Auto;
  std::optional<std::uint32_t> Key;
  std::vector<findkey::KnownBytes> Known;
  std::string Output;   // empty: the standard output
  unsigned Threads = 0; // 0: all available cores
  bool Quiet = false;
  bool Help = false;
  bool Version = false;
  std::string Path; // "-": the standard input
};

// Reads the arguments after the program name; on a refusal, `problem` says
// why in one line and nothing is returned.
std::optional<ProgramOptions> ParseOptions(const std::vector<std::string_view>& arguments,
                                           std::string& problem);

// The whole program; returns the exit status.
int RunRescue(int argc, const char* const* argv);

} // namespace rescue
