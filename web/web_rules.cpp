// The page's C interface to the frame's key rule: the key field takes the
// number after "/k" as the programs read it, and says in a sentence why it
// takes no other text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <emscripten/emscripten.h>

#include "build_settings.h"
#include "command_tail.h"

namespace {

struct KeyField {
  std::optional<std::uint32_t> Key; // the key's 32-bit pattern
  const char* Problem = "";         // why there is none
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool IsKeyRun(std::string_view text) {
  return !text.empty() && text.find_first_not_of("-0123456789") == std::string_view::npos;
}

// An empty field is the build's default key, as a run with no "/k" takes.
KeyField ReadField(std::string_view text) {
  if (text.empty()) {
    return {filter::DefaultKey, ""};
  }
  if (const std::optional<std::uint32_t> key = filter::ConvertKeyRun(text)) {
    return {key, ""};
  }
  if (IsBlank(text.front()) || IsBlank(text.back())) {
    return {std::nullopt, "Take out the spaces: the key is a minus sign and digits only."};
  }
  if (text.front() == '+') {
    return {std::nullopt, "Leave out the plus sign: a key is digits, with a minus sign in front "
                          "if it is negative."};
  }
  if (text == "-") {
    return {std::nullopt, "A minus sign alone is not a key: add the digits."};
  }
  const std::string_view digits = text.front() == '-' ? text.substr(1) : text;
  if (IsKeyRun(text) && digits.find('-') != std::string_view::npos) {
    return {std::nullopt, "A minus sign may stand only in front of the digits."};
  }
  if (IsKeyRun(text)) {
    return {std::nullopt, "Too large: a key lies between −2147483647 and 2147483647."};
  }
  return {std::nullopt, "A key is digits only, with a minus sign in front if it is negative."};
}

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE std::uint32_t BuildDefaultKey() { return filter::DefaultKey; }
EMSCRIPTEN_KEEPALIVE std::uint32_t BuildFallbackKey() { return filter::FallbackKey; }

// The key field's text (UTF-8): "" when it gives a key, else why not.
EMSCRIPTEN_KEEPALIVE const char* DescribeKeyField(const char* text, std::size_t length) {
  return ReadField({text, length}).Problem;
}

// The key the field gives, as its 32-bit pattern; 0 when it gives none.
EMSCRIPTEN_KEEPALIVE std::uint32_t ReadKeyField(const char* text, std::size_t length) {
  return ReadField({text, length}).Key.value_or(0);
}

} // extern "C"
