// Many draws at once. One generator step waits on the multiplication before
// it, so a loop of Draw makes one draw per multiplication latency. Here
// several states advance side by side, each by the map of as many steps as
// there are lanes, and the multiplications of a round do not wait on each
// other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "key_stream.h"

namespace keys {

// The next `count` draws of Draw(range), for a power-of-two range up to
// 256, and the stream left behind the last of them, exactly as `count`
// calls of Draw would leave it.
void DrawMany(KeyStream& keyStream, std::uint16_t range, std::uint8_t* draws, std::size_t count);

// The same for a power-of-two range up to 32768.
void DrawMany(KeyStream& keyStream, std::uint16_t range, std::uint16_t* draws, std::size_t count);

} // namespace keys
