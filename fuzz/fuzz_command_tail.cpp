// Any command tail of up to 127 bytes is parsed without a fault, and the key
// and direction agree with the plain restatement of the switch rules below,
// which shares no code with the parser. Longer tails are refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lib/keys/build_settings.h"
#include "lib/keys/command_tail.h"
#include "lib/keys/key_stream.h"

namespace {

struct Switches {
  std::uint32_t Key = 0;
  bool Decode = false;
};

// Fold 'A'..'Z'; take the first "/k"; from its '/', the first run of '-'
// and digits is the number; a well-formed number is an optional leading
// '-' and digits up to 2147483647 in magnitude; anything else gives the
// fallback key. "/d" anywhere deciphers.
Switches RestateSwitches(const std::uint8_t* data, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t c = data[i];
    text.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
  }
  Switches expected;
  expected.Decode = text.find("/d") != std::string::npos;
  const std::size_t keySwitch = text.find("/k");
  if (keySwitch == std::string::npos) {
    expected.Key = keys::DefaultKey;
    return expected;
  }
  expected.Key = keys::FallbackKey;
  const char* const runCharacters = "-0123456789";
  const std::size_t start = text.find_first_of(runCharacters, keySwitch);
  if (start == std::string::npos) {
    return expected;
  }
  std::size_t end = text.find_first_not_of(runCharacters, start);
  if (end == std::string::npos) {
    end = text.size();
  }
  std::string digits = text.substr(start, end - start);
  const bool negative = digits.front() == '-';
  if (negative) {
    digits.erase(0, 1);
  }
  if (digits.empty() || digits.find('-') != std::string::npos) {
    return expected;
  }
  digits.erase(0, digits.find_first_not_of('0')); // all zeros leave ""
  if (digits.size() > 10) {
    return expected;
  }
  std::uint64_t magnitude = 0;
  for (const char digit : digits) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  if (magnitude > 2147483647u) {
    return expected;
  }
  const auto value = static_cast<std::uint32_t>(magnitude);
  expected.Key = negative ? 0u - value : value;
  return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<keys::CommandTail> tail = keys::MakeCommandTail(text);
  if (size > keys::TailCapacity) {
    if (tail) {
      std::abort(); // a tail longer than 127 characters must be refused
    }
    return 0;
  }
  if (!tail || tail->Length != size) {
    std::abort();
  }
  keys::LowercaseTail(*tail);
  keys::KeyStream keyStream;
  keys::ParseKey(*tail, keyStream, keys::DefaultKey, keys::FallbackKey);
  const bool decode = keys::TestDirection(*tail) == keys::Direction::Decode;

  const Switches expected = RestateSwitches(data, size);
  if (keyStream.KeySeed != expected.Key || decode != expected.Decode) {
    std::abort();
  }
  return 0;
}
