#include "option_reader.h"

namespace frame {

namespace {

std::optional<std::size_t> FindName(std::span<const OptionName> names, std::string_view name) {
  for (std::size_t at = 0; at < names.size(); ++at) {
    if (name == names[at].Short || name == names[at].Long) {
      return at;
    }
  }
  return std::nullopt;
}

} // namespace

std::vector<std::string_view> CollectArguments(int argc, const char* const* argv) {
  std::vector<std::string_view> arguments;
  for (int at = 1; at < argc; ++at) {
    arguments.emplace_back(argv[at]);
  }
  return arguments;
}

std::optional<GivenArguments> ReadOptions(const std::vector<std::string_view>& arguments,
                                          std::span<const OptionName> names,
                                          std::string_view programName, std::string& problem) {
  GivenArguments given;
  const auto unknown = [&](std::string_view argument) {
    problem = "unknown option " + std::string(argument) + " (try " + std::string(programName) +
              " --help)";
  };
  bool optionsEnded = false;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string_view argument = arguments[at];
    // "/?" is where Windows users look for help: the same as --help, on
    // every platform, for a program that has one.
    if (!optionsEnded && argument == "/?") {
      if (const std::optional<std::size_t> help = FindName(names, "--help")) {
        given.Options.push_back({*help, {}, std::string(argument)});
        continue;
      }
    }
    if (optionsEnded || argument == "-" || argument.size() < 2 || argument[0] != '-') {
      given.Operands.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view name;
    std::optional<std::string_view> attached;
    const bool isLong = argument.starts_with("--");
    if (isLong) {
      const std::size_t equals = argument.find('=');
      name = argument.substr(0, equals);
      if (equals != std::string_view::npos) {
        attached = argument.substr(equals + 1);
      }
    } else {
      name = argument.substr(0, 2);
      if (argument.size() > 2) {
        attached = argument.substr(2);
      }
    }
    const std::optional<std::size_t> which = FindName(names, name);
    if (!which) {
      unknown(argument);
      return std::nullopt;
    }
    if (!names[*which].TakesValue) {
      if (attached && isLong) {
        problem = std::string(name) + " takes no value";
        return std::nullopt;
      }
      given.Options.push_back({*which, {}, std::string(name)});
      // Short flags may be bundled: "-qV".
      for (const char letter : attached.value_or(std::string_view{})) {
        const std::string bundled{'-', letter};
        const std::optional<std::size_t> flag = FindName(names, bundled);
        if (!flag || names[*flag].TakesValue) {
          unknown(argument);
          return std::nullopt;
        }
        given.Options.push_back({*flag, {}, bundled});
      }
      continue;
    }
    std::string_view value;
    if (attached) {
      value = *attached;
    } else if (at + 1 < arguments.size()) {
      value = arguments[++at];
    } else {
      problem = std::string(name) + " needs a value";
      return std::nullopt;
    }
    given.Options.push_back({*which, value, std::string(name) + " " + std::string(value)});
  }
  return given;
}

} // namespace frame
