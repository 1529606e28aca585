#include "known_answers.h"

#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <variant>

namespace testing_support {

namespace {

// Just enough JSON for the vector file: objects, arrays, strings without
// escapes, and non-negative integers.
struct JsonValue;
using JsonObject = std::map<std::string, JsonValue>;
using JsonArray = std::vector<JsonValue>;
struct JsonValue {
  std::variant<std::uint64_t, std::string, std::shared_ptr<JsonArray>, std::shared_ptr<JsonObject>>
      Value;

  const JsonObject& Object() const { return *std::get<std::shared_ptr<JsonObject>>(Value); }
  const JsonArray& Array() const { return *std::get<std::shared_ptr<JsonArray>>(Value); }
  const std::string& String() const { return std::get<std::string>(Value); }
  std::uint64_t Number() const { return std::get<std::uint64_t>(Value); }
  const JsonValue& operator[](const std::string& key) const { return Object().at(key); }
};

class JsonReader {
public:
  explicit JsonReader(std::string text) : text_(std::move(text)) {}

  JsonValue ReadValue() {
    SkipBlanks();
    const char c = Peek();
    if (c == '{') {
      auto object = std::make_shared<JsonObject>();
      Expect('{');
      while (SkipBlanks(), Peek() != '}') {
        std::string key = ReadString();
        SkipBlanks();
        Expect(':');
        (*object)[key] = ReadValue();
        SkipBlanks();
        if (Peek() == ',') {
          Expect(',');
        }
      }
      Expect('}');
      return {object};
    }
    if (c == '[') {
      auto array = std::make_shared<JsonArray>();
      Expect('[');
      while (SkipBlanks(), Peek() != ']') {
        array->push_back(ReadValue());
        SkipBlanks();
        if (Peek() == ',') {
          Expect(',');
        }
      }
      Expect(']');
      return {array};
    }
    if (c == '"') {
      return {ReadString()};
    }
    std::uint64_t number = 0;
    while (std::isdigit(static_cast<unsigned char>(Peek())) != 0) {
      number = number * 10 + static_cast<std::uint64_t>(text_[at_++] - '0');
    }
    return {number};
  }

private:
  char Peek() const {
    if (at_ >= text_.size()) {
      throw std::runtime_error("known answers: unexpected end");
    }
    return text_[at_];
  }
  void Expect(char c) {
    if (Peek() != c) {
      throw std::runtime_error(std::string("known answers: expected ") + c);
    }
    ++at_;
  }
  void SkipBlanks() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])) != 0) {
      ++at_;
    }
  }
  std::string ReadString() {
    Expect('"');
    const std::size_t end = text_.find('"', at_);
    std::string value = text_.substr(at_, end - at_);
    at_ = end + 1;
    return value;
  }

  std::string text_;
  std::size_t at_ = 0;
};

KnownAnswers ReadKnownAnswers() {
  std::ifstream file(std::string(FILTER_TEST_DATA) + "/known-answers.json");
  std::stringstream text;
  text << file.rdbuf();
  const JsonValue root = JsonReader(text.str()).ReadValue();
  KnownAnswers answers;
  for (const JsonValue& entry : root["key_stream"].Array()) {
    KeyStreamAnswer answer;
    answer.Seed = static_cast<std::uint32_t>(entry["seed"].Number());
    answer.Bound = static_cast<std::uint16_t>(entry["bound"].Number());
    for (const JsonValue& draw : entry["draws"].Array()) {
      answer.Draws.push_back(static_cast<std::uint16_t>(draw.Number()));
    }
    answer.StateAfter = static_cast<std::uint32_t>(entry["state_after"].Number());
    answers.KeyStream.push_back(answer);
  }
  for (const JsonValue& entry : root["filters"].Array()) {
    answers.Filters.push_back({entry["program"].String(), entry["tail"].String(),
                               ParseHex(entry["plain_hex"].String()),
                               ParseHex(entry["cipher_hex"].String())});
  }
  if (answers.KeyStream.empty() || answers.Filters.empty()) {
    throw std::runtime_error("known answers: file is empty");
  }
  return answers;
}

} // namespace

const KnownAnswers& LoadKnownAnswers() {
  static const KnownAnswers answers = ReadKnownAnswers();
  return answers;
}

std::vector<FilterAnswer> FilterAnswersOf(const std::string& program) {
  std::vector<FilterAnswer> selected;
  for (const FilterAnswer& answer : LoadKnownAnswers().Filters) {
    if (answer.Program == program) {
      selected.push_back(answer);
    }
  }
  return selected;
}

Bytes ParseHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string FormatHex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t b : bytes) {
    hex.push_back(digits[b >> 4u]);
    hex.push_back(digits[b & 15u]);
  }
  return hex;
}

} // namespace testing_support
