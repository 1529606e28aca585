// Building the tables, and enciphering and deciphering runs of bytes, exact
// to the byte to the format: the same draws and the same table exchanges.
// The draws are made beforehand, several generator lanes side by side; in a
// run, a byte's table lookup may wait on the exchanges just before it
// through memory, so that chain is the limit. The tests hold these against
// the format's steps written out one at a time
// (tests/support/format_reference.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/keys/keys.h"
#include "subst_cipher.h"

namespace bytesub {

// SubstTable: identity, then for i = 0..255 exchanges entry i with entry
// Draw(256). 256 draws.
void BuildSubstTable(SubstCipher& cipher, keys::KeyStream& keyStream);

// BuildSubstTable, then InverseTable as its inverse. 256 draws.
void BuildInverseTable(SubstCipher& cipher, keys::KeyStream& keyStream);

// Enciphers each of `count` bytes in place, as the format's EncodeByte
// does one: c = SubstTable[b], then SubstTable[b] is exchanged with
// SubstTable[Draw(256)]. One draw a byte.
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
