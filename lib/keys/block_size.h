// The unit both formats are built on: the size of a bitshuf block.
#pragma once

#include <cstddef>

namespace keys {

inline constexpr std::size_t BlockSize = 512;

} // namespace keys
