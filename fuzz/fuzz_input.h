// How the fuzz targets read a key from their input.
#pragma once

#include <cstdint>

namespace fuzzing {

// Four bytes, least significant first.
inline std::uint32_t ReadKey(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8u |
         static_cast<std::uint32_t>(bytes[2]) << 16u | static_cast<std::uint32_t>(bytes[3]) << 24u;
}

} // namespace fuzzing
