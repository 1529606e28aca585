// Bytes that a text-mode stream changes (0x0A, 0x0D, 0x1A, CRLF text) pass
// both programs untouched: every output has the length its format gives,
// and deciphering gives back exactly what was enciphered. On Windows this
// holds the standard streams in binary mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "known_answers.h"

namespace {

using testing_support::Bytes;
using testing_support::ChildOptions;
using testing_support::ChildResult;

Bytes Text(const std::string& text) { return {text.begin(), text.end()}; }

struct TextCase {
  const char* Name;
  Bytes Plain;
};

void PrintTo(const TextCase& each, std::ostream* out) { *out << each.Name; }

std::vector<TextCase> TextCases() {
  Bytes everyByte;
  for (int b = 0; b < 256; ++b) {
    everyByte.push_back(static_cast<std::uint8_t>(b));
  }
  Bytes crlfLines;
  for (int line = 0; line < 200; ++line) {
    const std::string text = "line " + std::to_string(line) + " of a DOS text file\r\n";
    crlfLines.insert(crlfLines.end(), text.begin(), text.end());
  }
  Bytes endsWithControlZ = crlfLines;
  endsWithControlZ.push_back(0x1A);
  return {
      {"LoneLineFeed", {0x0A}},
      {"LoneCarriageReturn", {0x0D}},
      {"LoneControlZ", {0x1A}},
      {"CarriageReturnLineFeed", {0x0D, 0x0A}},
      {"ControlZFirst", Text("\x1A then more")},
      {"MixedLineEnds", Text("a\nb\r\nc\rd\n\r\n\n\r\r\x1A\x1A e")},
      {"CrlfText", crlfLines},
      {"CrlfTextEndingInControlZ", endsWithControlZ},
      {"EveryByte", everyByte},
  };
}

class TextBytes : public testing::TestWithParam<std::tuple<std::string, TextCase>> {};

TEST_P(TextBytes, PassUnchanged) {
  const auto& [program, row] = GetParam();
  const std::string& path = testing_support::ProgramPath(program);
  ChildOptions encode;
  encode.Arguments = {"/k42"};
  encode.Input = row.Plain;
  const ChildResult enciphered = testing_support::RunChild(path, encode);
  ASSERT_EQ(enciphered.ExitStatus, 0) << enciphered.Err;
  if (program == "bitshuf") {
    // Whole 512-byte blocks, each of which holds at most 510 input bytes.
    EXPECT_EQ(enciphered.Out.size() % 512, 0u);
    EXPECT_GE(enciphered.Out.size(), (row.Plain.size() + 509) / 510 * 512);
  } else {
    EXPECT_EQ(enciphered.Out.size(), row.Plain.size());
  }

  ChildOptions decode;
  decode.Arguments = {"/k42", "/d"};
  decode.Input = enciphered.Out;
  const ChildResult deciphered = testing_support::RunChild(path, decode);
  EXPECT_EQ(deciphered.ExitStatus, 0) << deciphered.Err;
  EXPECT_EQ(testing_support::FormatHex(deciphered.Out), testing_support::FormatHex(row.Plain));
}

INSTANTIATE_TEST_SUITE_P(Cases, TextBytes,
                         testing::Combine(testing::Values("bitshuf", "bytesub"),
                                          testing::ValuesIn(TextCases())),
                         [](const testing::TestParamInfo<std::tuple<std::string, TextCase>>& each) {
                           return std::get<0>(each.param) + "_" + std::get<1>(each.param).Name;
                         });

} // namespace
