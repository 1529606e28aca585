// Whether an unpermuted block is one the encoder writes. Every block of an
// enciphered stream is exactly the plain block the encoder builds from the
// data bytes it holds, so deciphering under a wrong key, or damaged input,
// shows as a block that is not.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bitshuf {

enum class BlockKind {
  CountClosed,    // closed when a bit count reached the threshold at its last data byte
  Last,           // closed at the end of input: balance byte, fill and "Z" pad
  Foreign,        // no encoder builds this block from its data bytes
  Undecipherable, // no balance byte: the scan finds no data at all
};

struct BlockShape {
  BlockKind Kind = BlockKind::Foreign;
  std::size_t DataLength = 0; // the data bytes, as the decoder's scan finds them
};

// Classifies a 512-byte unpermuted block by rebuilding it from its data.
BlockShape CheckPlainBlock(const std::uint8_t* block);

} // namespace bitshuf
