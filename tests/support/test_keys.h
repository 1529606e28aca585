// Keys and key stream states as the in-memory cipher tests need them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "lib/keys/build_settings.h"
#include "lib/keys/command_tail.h"
#include "lib/keys/key_stream.h"

namespace testing_support {

// The key a run with this command tail starts from, as the programs take it.
inline std::uint32_t KeyOfTail(const std::string& text) {
  std::optional<keys::CommandTail> tail = keys::MakeCommandTail(text);
  EXPECT_TRUE(tail.has_value()) << text;
  if (!tail) {
    return 0;
  }
  keys::LowercaseTail(*tail);
  keys::KeyStream keyStream;
  keys::ParseKey(*tail, keyStream, keys::DefaultKey, keys::FallbackKey);
  return keyStream.KeySeed;
}

// KeySeed after `count` steps of the generator, made one draw at a time.
inline std::uint32_t StateAfterDraws(std::uint32_t seed, std::size_t count) {
  keys::KeyStream keyStream{seed};
  for (std::size_t i = 0; i < count; ++i) {
    keyStream.Draw(1);
  }
  return keyStream.KeySeed;
}

} // namespace testing_support
