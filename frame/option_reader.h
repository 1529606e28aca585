// The command lines of the programs that take options (findkey, rescue):
// "--name=value", "--name value", "-xvalue", "-x value", bundled short
// flags ("-qV"), "--" before operands, "-" as an operand, and "/?" for
// --help. The meaning
// of each option is the program's own.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace frame {

struct OptionName {
  std::string_view Short; // "-q", or empty
  std::string_view Long;  // "--quiet", or empty
  bool TakesValue = false;
};

struct GivenOption {
  std::size_t Which = 0;  // the index of its OptionName
  std::string_view Value; // empty for a flag
  std::string Shown;      // "--format zip": how a refusal names it
};

struct GivenArguments {
  std::vector<GivenOption> Options; // in the order given
  std::vector<std::string_view> Operands;
};

// The arguments after the program's name.
std::vector<std::string_view> CollectArguments(int argc, const char* const* argv);

// Splits the arguments after the program name by `names`; on a refusal,
// `problem` says why in one line ("unknown option -x (try findkey --help)")
// and nothing is returned.
std::optional<GivenArguments> ReadOptions(const std::vector<std::string_view>& arguments,
                                          std::span<const OptionName> names,
                                          std::string_view programName, std::string& problem);

} // namespace frame
