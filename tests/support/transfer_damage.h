// What a text-mode transfer does to a binary file, for the tests and the
// fuzz targets alike. Header-only and free of the test framework.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

// A 0x0D put before every 0x0A, then the last record padded with `pad` to
// 128 bytes, as a system that keeps fixed records does.
inline std::vector<std::uint8_t> SendAsText(const std::vector<std::uint8_t>& bytes,
                                            std::uint8_t pad) {
  std::vector<std::uint8_t> sent;
  for (const std::uint8_t b : bytes) {
    if (b == 0x0A) {
      sent.push_back(0x0D);
    }
    sent.push_back(b);
  }
  while (sent.size() % 128 != 0) {
    sent.push_back(pad);
  }
  return sent;
}

} // namespace testing_support
