// The known-answer vectors in data/known-answers.json, computed by an
// independent implementation of both formats.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

struct KeyStreamAnswer {
  std::uint32_t Seed = 0;
  std::uint16_t Bound = 0;
  std::vector<std::uint16_t> Draws; // the first draws of Draw(Bound)
  std::uint32_t StateAfter = 0;     // the state after those draws
};

struct FilterAnswer {
  std::string Program; // "bitshuf" or "bytesub"
  std::string Tail;    // the command tail, with its leading blank
  Bytes Plain;
  Bytes Cipher;
};

// Names a vector in test output by program, tail and length, not by its bytes.
inline void PrintTo(const FilterAnswer& answer, std::ostream* out) {
  *out << answer.Program << " \"" << answer.Tail << "\" on " << answer.Plain.size() << " bytes";
}

struct KnownAnswers {
  std::vector<KeyStreamAnswer> KeyStream;
  std::vector<FilterAnswer> Filters;
};

const KnownAnswers& LoadKnownAnswers();

// Answers of one program only.
std::vector<FilterAnswer> FilterAnswersOf(const std::string& program);

Bytes ParseHex(const std::string& hex);

// `count` pseudo-random bytes, the same for the same seed.
inline Bytes RandomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (std::uint8_t& b : bytes) {
    b = static_cast<std::uint8_t>(random());
  }
  return bytes;
}

// `text` repeated, cut to `length` bytes.
inline Bytes RepeatText(std::string_view text, std::size_t length) {
  Bytes bytes;
  while (bytes.size() < length) {
    bytes.insert(bytes.end(), text.begin(), text.end());
  }
  bytes.resize(length);
  return bytes;
}

std::string FormatHex(const Bytes& bytes);

} // namespace testing_support
