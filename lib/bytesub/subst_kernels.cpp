#include "subst_kernels.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "lib/keys/keys.h"

namespace bytesub {

namespace {

constexpr std::size_t DrawBatch = 4096;

// The tables as 32-bit entries while a run is worked on: the byte stores
// and loads of one byte's exchange and the next byte's lookup are then
// whole words.
using WideTable = std::array<std::uint32_t, 256>;

// 6 KiB for each thread that runs a kernel, in its thread-local storage
// rather than on the stack: the programs must run with as small a stack as
// any filter. Nothing to destroy, so nothing runs at a thread's end.
struct KernelScratch {
  WideTable Subst;
  WideTable Inverse;
  alignas(64) std::array<std::uint8_t, DrawBatch> Draws;
};

thread_local KernelScratch ThreadScratch;

void Widen(const std::array<std::uint8_t, 256>& table, WideTable& wide) {
  std::copy(table.begin(), table.end(), wide.begin());
}

void Narrow(const WideTable& wide, std::array<std::uint8_t, 256>& table) {
  std::transform(wide.begin(), wide.end(), table.begin(),
                 [](std::uint32_t entry) { return static_cast<std::uint8_t>(entry); });
}

// Hands `work` the bytes of the run in batches, each with its draws, made
// beforehand and in order.
template <typename BatchWork>
void ForEachDrawBatch(keys::KeyStream& keyStream, std::uint8_t* draws, std::uint8_t* data,
                      std::size_t count, BatchWork work) {
  for (std::size_t start = 0; start < count; start += DrawBatch) {
    const std::size_t n = std::min(DrawBatch, count - start);
    keys::DrawMany(keyStream, 256, draws, n);
    work(data + start, draws, n);
  }
}

} // namespace

// The exchanges on 32-bit entries, as in the runs below.
void BuildSubstTable(SubstCipher& cipher, keys::KeyStream& keyStream) {
  alignas(64) std::array<std::uint8_t, 256> draws;
  keys::DrawMany(keyStream, 256, draws.data(), draws.size());
  WideTable table;
  for (unsigned i = 0; i < 256; ++i) {
    table[i] = i;
  }
  for (unsigned i = 0; i < 256; ++i) {
    std::swap(table[i], table[draws[i]]);
  }
  Narrow(table, cipher.SubstTable);
}

void BuildInverseTable(SubstCipher& cipher, keys::KeyStream& keyStream) {
  BuildSubstTable(cipher, keyStream);
  for (unsigned i = 0; i < 256; ++i) {
    cipher.InverseTable[cipher.SubstTable[i]] = static_cast<std::uint8_t>(i);
  }
}

// Eight bytes and their eight draws are loaded as two words and the eight
// results stored as two, four bytes each: the table's loads and stores are
// then the only memory traffic per byte, and the chain through the table sets
// the pace. Four results gathered at a time, not eight, leave the compiler
// registers for the loop's pointers and bound, which otherwise were loaded
// from the stack on every step (4 to 11 % slower, AMD family 25).
template <typename ByteStep>
[[gnu::always_inline]] inline void RunWords(std::uint8_t* bytes, const std::uint8_t* draws,
                                            std::size_t n, ByteStep step) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t in = 0;
    std::uint64_t drawn = 0;
    std::memcpy(&in, bytes + i, sizeof in);
    std::memcpy(&drawn, draws + i, sizeof drawn);
    for (std::size_t half = 0; half < 2; ++half) {
      std::uint32_t out = 0;
#pragma GCC unroll 4
      for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t shift = 8 * (4 * half + k);
        const auto x = static_cast<std::uint8_t>(in >> shift);
        const auto j = static_cast<std::uint8_t>(drawn >> shift);
        out |= std::uint32_t{step(x, j)} << (8u * k);
      }
      std::memcpy(bytes + i + 4 * half, &out, sizeof out);
    }
  }
  for (; i < n; ++i) {
    bytes[i] = static_cast<std::uint8_t>(step(bytes[i], draws[i]));
  }
}

void EncodeBytes(SubstCipher& cipher, keys::KeyStream& keyStream, std::uint8_t* data,
                 std::size_t count) {
  KernelScratch& scratch = ThreadScratch;
  WideTable& table = scratch.Subst;
  Widen(cipher.SubstTable, table);
  const auto encodeBatch = [&table](std::uint8_t* bytes, const std::uint8_t* draws, std::size_t n) {
    // Byte indexes never leave the 256-entry table.
    RunWords(bytes, draws, n, [&table](std::uint8_t b, std::uint8_t j) {
      const std::uint32_t c = table[b];
      table[b] = table[j];
      table[j] = c;
      return c;
    });
  };
  ForEachDrawBatch(keyStream, scratch.Draws.data(), data, count, encodeBatch);
  Narrow(table, cipher.SubstTable);
}

// DecodeByte's two exchanges, with what the inverse relation already tells:
// subst[p] is c and inverse[k] is j, so neither is loaded.
void DecodeBytes(SubstCipher& cipher, keys::KeyStream& keyStream, std::uint8_t* data,
                 std::size_t count) {
  KernelScratch& scratch = ThreadScratch;
  WideTable& subst = scratch.Subst;
  WideTable& inverse = scratch.Inverse;
  Widen(cipher.SubstTable, subst);
  Widen(cipher.InverseTable, inverse);
  const auto decodeBatch = [&subst, &inverse](std::uint8_t* bytes, const std::uint8_t* draws,
                                              std::size_t n) {
    RunWords(bytes, draws, n, [&subst, &inverse](std::uint8_t c, std::uint8_t j) {
      const std::uint32_t p = inverse[c];
      const std::uint32_t k = subst[j];
      subst[p] = k;
      subst[j] = c;
      inverse[c] = j;
      inverse[k] = p;
      return p;
    });
  };
  ForEachDrawBatch(keyStream, scratch.Draws.data(), data, count, decodeBatch);
  Narrow(subst, cipher.SubstTable);
  Narrow(inverse, cipher.InverseTable);
}

void MapBytes(const std::array<std::uint8_t, 256>& table, std::uint8_t* data, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    data[i] = table[data[i]];
  }
}

} // namespace bytesub
