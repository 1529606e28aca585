// The formats' steps written out one at a time, as docs/format.md states
// them: what the tests, the fuzz targets and the benchmarks hold the
// routines that run against. Nothing else calls these. CompleteByte,
// CompleteLastBlock, ScanBlock and DecodeByte have no reference: they run
// as they are, and the runs built on them (CompleteBytes, DecodeBytes) are
// held against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lib/bitshuf/block_encoder.h"
#include "lib/bytesub/subst_cipher.h"
#include "lib/keys/key_stream.h"

namespace bitshuf {

// Exchanges bits i and j (0..4095) of the block: inverts both when they
// differ.
void SwapBitsReference(std::uint8_t* block, std::uint16_t i, std::uint16_t j);

// ShuffleBlock: for i = 0..4095, SwapBitsReference(block, i, Draw(4096)).
void ShuffleBlockReference(std::uint8_t* block, keys::KeyStream& keyStream);

// UnshuffleBlock: the 4096 draws into a table, then the exchanges from
// i = 4095 down to 0.
void UnshuffleBlockReference(std::uint8_t* block, keys::KeyStream& keyStream);

// DecodeBlock: UnshuffleBlockReference, then ScanBlock.
std::optional<std::size_t> DecodeBlockReference(std::uint8_t* block, keys::KeyStream& keyStream);

// The encoder one byte at a time, each block permuted as it closes:
// CompleteByte, then ShuffleBlockReference when it closed the block. True
// when BlockBuffer then holds a permuted block, ready to be written.
bool AddByteReference(EncoderState& state, std::uint8_t b, keys::KeyStream& keyStream);

// At the end of input: CompleteLastBlock, then ShuffleBlockReference.
void CloseLastBlockReference(EncoderState& state, keys::KeyStream& keyStream);

} // namespace bitshuf

namespace bytesub {

// BuildSubstTable: identity, then for i = 0..255 SubstTable[i] exchanged
// with SubstTable[Draw(256)], one Draw at a time.
void BuildSubstTableReference(SubstCipher& cipher, keys::KeyStream& keyStream);

// BuildInverseTable: BuildSubstTableReference, then its inverse.
void BuildInverseTableReference(SubstCipher& cipher, keys::KeyStream& keyStream);

// EncodeByte, of which EncodeBytes is the run: c = SubstTable[b], then
// SubstTable[b] exchanged with SubstTable[Draw(256)]. Returns c.
std::uint8_t EncodeByteReference(SubstCipher& cipher, keys::KeyStream& keyStream, std::uint8_t b);

} // namespace bytesub
