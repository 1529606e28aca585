// Fast forms of EncodeByte and DecodeByte over a run of bytes, exact to the
// byte: the same draws and the same table exchanges, which stay as the
// reference. A byte's table lookup may wait on the exchanges just before it
// through memory, so that chain is the limit; the draws are made beforehand
// in batches, several generator lanes side by side.
#pragma once

#include <cstddef>
#include <cstdint>

#include "key_stream.h"
#include "subst_cipher.h"

namespace bytesub {

// BuildSubstTable and BuildInverseTable with the 256 draws made beforehand,
// several generator lanes side by side: the same tables, 256 draws.
void BuildSubstTableFast(SubstCipher& cipher, filter::KeyStream& keyStream);
void BuildInverseTableFast(SubstCipher& cipher, filter::KeyStream& keyStream);

// EncodeByte on each of `count` bytes, in place.
void EncodeBytes(SubstCipher& cipher, filter::KeyStream& keyStream, std::uint8_t* data,
                 std::size_t count);

// DecodeByte on each of `count` bytes, in place. The two tables must be
// each other's inverse, as BuildInverseTable leaves them and DecodeByte
// keeps them.
void DecodeBytes(SubstCipher& cipher, filter::KeyStream& keyStream, std::uint8_t* data,
                 std::size_t count);

} // namespace bytesub
