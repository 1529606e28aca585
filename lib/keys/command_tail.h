// The command tail and its two switches: "/k" followed by a signed decimal
// number sets the key, "/d" selects deciphering. Letter case is folded first
// and every other character is ignored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "key_stream.h"

namespace keys {

inline constexpr std::size_t TailCapacity = 127;

// The text after the program name, positions counted from 1 as on the
// command line; Chars[0] holds position 1.
struct CommandTail {
  std::uint8_t Length = 0;
  std::array<char, TailCapacity> Chars{};

  std::string_view Text() const { return {Chars.data(), Length}; }
};

enum class Direction { Encode, Decode };

// Stands for each character outside ASCII in a tail cut from a Windows
// command line: one character each, never a key digit, '/' or a letter.
inline constexpr char OutsideAsciiChar = '\x80';

// The text after the program name on a Windows command line, as the DOS
// programs saw it: the program name is skipped as the C runtime skips it
// (up to the first blank or tab outside double quotes), and everything after
// it is kept, blanks and quotes included. Each character outside ASCII (a
// surrogate pair is one) becomes one OutsideAsciiChar.
std::string CutCommandTail(std::u16string_view commandLine);

// Builds a tail from `text`, or nothing when it is longer than a tail holds.
std::optional<CommandTail> MakeCommandTail(std::string_view text);

// Folds 'A' to 'Z' to lower case in place; every other byte stays.
void LowercaseTail(CommandTail& tail);

// Smallest position p (from 1) where `text` (two characters) starts, or 0.
std::size_t FindInTail(const CommandTail& tail, std::string_view text);

// The first run of '-' and digits after the first "/k", as the key takes it;
// empty when there is no "/k" or no such character behind it.
std::string_view FindKeyRun(const CommandTail& tail);

// Reads a run of '-' and digits as a signed decimal number: an optional
// leading '-', at least one digit, magnitude at most 2147483647. Returns the
// value's 32-bit two's complement pattern, or nothing when it is not
// well-formed.
std::optional<std::uint32_t> ConvertKeyRun(std::string_view keyRun);

// True when the tail holds a "/k" at all.
bool HasKeySwitch(const CommandTail& tail);

// Sets the key stream's starting state from the tail: `defaultKey` without
// "/k", `fallbackKey` when "/k" is followed by no well-formed number.
void ParseKey(const CommandTail& tail, KeyStream& keyStream, std::uint32_t defaultKey,
              std::uint32_t fallbackKey);

Direction TestDirection(const CommandTail& tail);

} // namespace keys
