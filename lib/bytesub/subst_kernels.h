// Fast forms of EncodeByte and DecodeByte over a run of bytes, exact to the
// byte: the same draws and the same table exchanges, which stay as the
// reference. A byte's table lookup may wait on the exchanges just before it
// through memory, so that chain is the limit; the draws are made beforehand
// in batches, several generator lanes side by side.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/keys/keys.h"
#include "subst_cipher.h"

namespace bytesub {

// BuildSubstTable and BuildInverseTable with the 256 draws made beforehand,
// several generator lanes side by side: the same tables, 256 draws.
void BuildSubstTableFast(SubstCipher& cipher, keys::KeyStream& keyStream);
void BuildInverseTableFast(SubstCipher& cipher, keys::KeyStream& keyStream);

// EncodeByte on each of `count` bytes, in place.
void EncodeBytes(SubstCipher& cipher, keys::KeyStream& keyStream, std::uint8_t* data,
                 std::size_t count);

// DecodeByte on each of `count` bytes, in place. The two tables must be
// each other's inverse, as BuildInverseTable leaves them and DecodeByte
// keeps them.
void DecodeBytes(SubstCipher& cipher, keys::KeyStream& keyStream, std::uint8_t* data,
                 std::size_t count);

// data[i] := table[data[i]] for each of `count` bytes.
void MapBytes(const std::array<std::uint8_t, 256>& table, std::uint8_t* data, std::size_t count);

} // namespace bytesub
