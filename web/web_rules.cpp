// The page's C interface to the frame's key rule: the key field takes the
// number after "/k" as the programs read it, and says in a sentence why it
// takes no other text.
#include "web_rules.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <emscripten/emscripten.h>

#include "lib/keys/keys.h"

namespace web {

namespace {

constexpr std::string_view MinusSign = "\xe2\x88\x92"; // U+2212 in UTF-8

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool IsKeyRun(std::string_view text) {
  return !text.empty() && text.find_first_not_of("-0123456789") == std::string_view::npos;
}

// The text with each U+2212 as '-'.
std::string TakeMinusSigns(std::string_view text) {
  std::string taken;
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at, MinusSign.size()) == MinusSign) {
      taken += '-';
      at += MinusSign.size();
    } else {
      taken += text[at++];
    }
  }
  return taken;
}

} // namespace

KeyText ReadKeyText(std::string_view typed) {
  const std::string text = TakeMinusSigns(typed);
  if (text.empty()) {
    return {};
  }
  if (IsKeyRun(text)) {
    if (const std::optional<std::uint32_t> key = keys::ConvertKeyRun(text)) {
      return {static_cast<std::int32_t>(*key), ""};
    }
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
  const std::string_view digits = std::string_view(text).substr(text.front() == '-' ? 1 : 0);
  if (IsKeyRun(text) && digits.find('-') != std::string_view::npos) {
    return {std::nullopt, "A minus sign may stand only in front of the digits."};
  }
  if (IsKeyRun(text)) {
    return {std::nullopt, "Too large: a key lies between −2147483647 and 2147483647."};
  }
  return {std::nullopt, "A key is digits only, with a minus sign in front if it is negative."};
}

std::string FormatKey(std::int64_t key) {
  if (key >= 0) {
    return std::to_string(key);
  }
  return std::string(MinusSign) + std::to_string(-key);
}

} // namespace web

extern "C" {

EMSCRIPTEN_KEEPALIVE std::uint32_t BuildDefaultKey() { return keys::DefaultKey; }
EMSCRIPTEN_KEEPALIVE std::uint32_t BuildFallbackKey() { return keys::FallbackKey; }

// The key field's text (UTF-8): "" when it gives a key, else why not. An
// empty field is the build's default key, as a run with no "/k" takes.
EMSCRIPTEN_KEEPALIVE const char* DescribeKeyField(const char* text, std::size_t length) {
  return web::ReadKeyText({text, length}).Problem;
}

// The key the field gives, as its 32-bit pattern; 0 when it gives none.
EMSCRIPTEN_KEEPALIVE std::uint32_t ReadKeyField(const char* text, std::size_t length) {
  if (length == 0) {
    return keys::DefaultKey;
  }
  return static_cast<std::uint32_t>(web::ReadKeyText({text, length}).Key.value_or(0));
}

} // extern "C"
