// Both programs, run as built, against the independent known answers.
#include <gtest/gtest.h>

#include "child_process.h"
#include "known_answers.h"

namespace {

using testing_support::FilterAnswer;
using testing_support::LoadKnownAnswers;

class ProgramKnownAnswers : public ::testing::TestWithParam<FilterAnswer> {};

TEST_P(ProgramKnownAnswers, EnciphersAndDeciphers) {
  const FilterAnswer& answer = GetParam();
  const std::string& path = testing_support::ProgramPath(answer.Program);
  testing_support::ChildOptions encode;
  encode.Arguments = testing_support::SplitTail(answer.Tail);
  encode.Input = answer.Plain;
  const auto enciphered = testing_support::RunChild(path, encode);
  EXPECT_EQ(enciphered.ExitStatus, 0) << enciphered.Err;
  EXPECT_EQ(testing_support::FormatHex(enciphered.Out), testing_support::FormatHex(answer.Cipher));

  testing_support::ChildOptions decode = encode;
  decode.Arguments.push_back("/d");
  decode.Input = answer.Cipher;
  const auto deciphered = testing_support::RunChild(path, decode);
  EXPECT_EQ(deciphered.ExitStatus, 0) << deciphered.Err;
  EXPECT_EQ(deciphered.Out, answer.Plain);
  // Under the right key no block draws the wrong-key warning. A stream
  // that ends with a count-closed block draws the cut-short warning, which
  // says that a whole stream may also end so.
  const std::string cutShort = "bitshuf: warning: the input ends with a full block: it may have "
                               "been cut short at a 512-byte boundary (a complete stream ends so "
                               "only rarely)\n";
  if (answer.Program == "bitshuf" && !deciphered.Err.empty()) {
    EXPECT_EQ(deciphered.Err, cutShort);
  } else {
    EXPECT_EQ(deciphered.Err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, ProgramKnownAnswers,
                         ::testing::ValuesIn(LoadKnownAnswers().Filters),
                         [](const ::testing::TestParamInfo<FilterAnswer>& vector) {
                           return vector.param.Program + "_" + std::to_string(vector.index);
                         });

} // namespace
