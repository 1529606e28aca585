#include "command_tail.h"

namespace keys {

namespace {

constexpr bool IsKeyDigit(char c) { return c == '-' || (c >= '0' && c <= '9'); }

constexpr bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

} // namespace

std::string CutCommandTail(std::u16string_view commandLine) {
  // The program name: at least one character, then up to a blank or a tab
  // outside quotes; the quotes only switch quoting on and off.
  std::size_t at = 0;
  bool quoted = false;
  while (at < commandLine.size()) {
    if (commandLine[at] == u'"') {
      quoted = !quoted;
    }
    ++at;
    if (at < commandLine.size() && !quoted &&
        (commandLine[at] == u' ' || commandLine[at] == u'\t')) {
      break;
    }
  }
  std::string tail;
  for (; at < commandLine.size(); ++at) {
    const char16_t c = commandLine[at];
    if (c < 0x80) {
      tail.push_back(static_cast<char>(c));
      continue;
    }
    if (IsHighSurrogate(c) && at + 1 < commandLine.size() && IsLowSurrogate(commandLine[at + 1])) {
      ++at;
    }
    tail.push_back(OutsideAsciiChar);
  }
  return tail;
}

std::optional<CommandTail> MakeCommandTail(std::string_view text) {
  if (text.size() > TailCapacity) {
    return std::nullopt;
  }
  CommandTail tail;
  tail.Length = static_cast<std::uint8_t>(text.size());
  text.copy(tail.Chars.data(), text.size());
  return tail;
}

void LowercaseTail(CommandTail& tail) {
  for (std::size_t i = 0; i < tail.Length; ++i) {
    const auto c = static_cast<unsigned char>(tail.Chars[i]);
    if (c >= 0x41 && c <= 0x5A) {
      tail.Chars[i] = static_cast<char>(c + 0x20);
    }
  }
}

std::size_t FindInTail(const CommandTail& tail, std::string_view text) {
  const std::size_t at = tail.Text().find(text);
  return at == std::string_view::npos ? 0 : at + 1;
}

std::string_view FindKeyRun(const CommandTail& tail) {
  const std::size_t p = FindInTail(tail, "/k");
  if (p == 0) {
    return {};
  }
  const std::string_view text = tail.Text();
  std::size_t start = p - 1;
  while (start < text.size() && !IsKeyDigit(text[start])) {
    ++start;
  }
  std::size_t end = start;
  while (end < text.size() && IsKeyDigit(text[end])) {
    ++end;
  }
  return text.substr(start, end - start);
}

std::optional<std::uint32_t> ConvertKeyRun(std::string_view keyRun) {
  const bool negative = !keyRun.empty() && keyRun.front() == '-';
  const std::string_view digits = negative ? keyRun.substr(1) : keyRun;
  if (digits.empty()) {
    return std::nullopt;
  }
  // 64 bits so that one more digit cannot wrap before the limit is tested.
  std::uint64_t magnitude = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    magnitude = magnitude * 10u + static_cast<std::uint64_t>(c - '0');
    if (magnitude >= 0x80000000u) {
      return std::nullopt;
    }
  }
  const auto value = static_cast<std::uint32_t>(magnitude);
  return negative ? 0u - value : value;
}

bool HasKeySwitch(const CommandTail& tail) { return FindInTail(tail, "/k") != 0; }

void ParseKey(const CommandTail& tail, KeyStream& keyStream, std::uint32_t defaultKey,
              std::uint32_t fallbackKey) {
  keyStream.KeySeed = defaultKey;
  if (!HasKeySwitch(tail)) {
    return;
  }
  keyStream.KeySeed = ConvertKeyRun(FindKeyRun(tail)).value_or(fallbackKey);
}

Direction TestDirection(const CommandTail& tail) {
  return FindInTail(tail, "/d") != 0 ? Direction::Decode : Direction::Encode;
}

} // namespace keys
