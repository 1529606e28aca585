// Deciphering one block: after UnshuffleBlock, scan back over the "Z" pad
// and the fill run to the balance byte; the bytes before it are data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace bitshuf {

// Finds the balance byte of an unpermuted 512-byte block and returns the
// number of data bytes before it, or nothing when the scan would run past
// the first byte (a block no encoder writes).
std::optional<std::size_t> ScanBlock(const std::uint8_t* block);

} // namespace bitshuf
