#include "subst_kernels.h"

#include <algorithm>
#include <array>
#include <utility>

#include "key_lanes.h"

namespace bytesub {

namespace {

constexpr std::size_t DrawBatch = 4096;

// The tables as 32-bit entries while a run is worked on: the byte stores
// and loads of one byte's exchange and the next byte's lookup are then
// whole words.
using WideTable = std::array<std::uint32_t, 256>;

WideTable Widen(const std::array<std::uint8_t, 256>& table) {
  WideTable wide;
  std::copy(table.begin(), table.end(), wide.begin());
  return wide;
}

void Narrow(const WideTable& wide, std::array<std::uint8_t, 256>& table) {
  std::transform(wide.begin(), wide.end(), table.begin(),
                 [](std::uint32_t entry) { return static_cast<std::uint8_t>(entry); });
}

// Hands `work` the bytes of the run in batches, each with its draws, made
// beforehand and in order.
template <typename BatchWork>
void ForEachDrawBatch(filter::KeyStream& keyStream, std::uint8_t* data, std::size_t count,
                      BatchWork work) {
  alignas(64) std::array<std::uint8_t, DrawBatch> draws;
  for (std::size_t start = 0; start < count; start += DrawBatch) {
    const std::size_t n = std::min(DrawBatch, count - start);
    filter::DrawMany(keyStream, 256, draws.data(), n);
    work(data + start, draws.data(), n);
  }
}

} // namespace

// The exchanges on 32-bit entries, as in the runs below.
void BuildSubstTableFast(SubstCipher& cipher, filter::KeyStream& keyStream) {
  alignas(64) std::array<std::uint8_t, 256> draws;
  filter::DrawMany(keyStream, 256, draws.data(), draws.size());
  WideTable table;
  for (unsigned i = 0; i < 256; ++i) {
    table[i] = i;
  }
  for (unsigned i = 0; i < 256; ++i) {
    std::swap(table[i], table[draws[i]]);
  }
  Narrow(table, cipher.SubstTable);
}

void BuildInverseTableFast(SubstCipher& cipher, filter::KeyStream& keyStream) {
  BuildSubstTableFast(cipher, keyStream);
  for (unsigned i = 0; i < 256; ++i) {
    cipher.InverseTable[cipher.SubstTable[i]] = static_cast<std::uint8_t>(i);
  }
}

// Bytes go in pairs: all four entries of a pair are loaded before either
// exchange is stored, and the second byte's entries are corrected for the
// first exchange in registers. A lookup that waits on the exchange before it
// through memory then comes only every other byte.
void EncodeBytes(SubstCipher& cipher, filter::KeyStream& keyStream, std::uint8_t* data,
                 std::size_t count) {
  WideTable table = Widen(cipher.SubstTable);
  const auto encodeBatch = [&table](std::uint8_t* bytes, const std::uint8_t* draws, std::size_t n) {
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
      // Byte indexes never leave the 256-entry table.
      const std::uint8_t b0 = bytes[i];
      const std::uint8_t j0 = draws[i];
      const std::uint8_t b1 = bytes[i + 1];
      const std::uint8_t j1 = draws[i + 1];
      const std::uint32_t c0 = table[b0];
      const std::uint32_t t0 = table[j0];
      std::uint32_t c1 = table[b1];
      std::uint32_t t1 = table[j1];
      c1 = b1 == b0 ? t0 : c1;
      c1 = b1 == j0 ? c0 : c1;
      t1 = j1 == b0 ? t0 : t1;
      t1 = j1 == j0 ? c0 : t1;
      table[b0] = t0;
      table[j0] = c0;
      table[b1] = t1;
      table[j1] = c1;
      bytes[i] = static_cast<std::uint8_t>(c0);
      bytes[i + 1] = static_cast<std::uint8_t>(c1);
    }
    if (i < n) {
      const std::uint8_t b = bytes[i];
      const std::uint8_t j = draws[i];
      const std::uint32_t c = table[b];
      table[b] = table[j];
      table[j] = c;
      bytes[i] = static_cast<std::uint8_t>(c);
    }
  };
  ForEachDrawBatch(keyStream, data, count, encodeBatch);
  Narrow(table, cipher.SubstTable);
}

// DecodeByte's two exchanges, with what the inverse relation already tells:
// subst[p] is c and inverse[k] is j, so neither is loaded. Bytes go in
// pairs as in EncodeBytes.
void DecodeBytes(SubstCipher& cipher, filter::KeyStream& keyStream, std::uint8_t* data,
                 std::size_t count) {
  WideTable subst = Widen(cipher.SubstTable);
  WideTable inverse = Widen(cipher.InverseTable);
  const auto decodeBatch = [&subst, &inverse](std::uint8_t* bytes, const std::uint8_t* draws,
                                              std::size_t n) {
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
      const std::uint8_t c0 = bytes[i];
      const std::uint8_t j0 = draws[i];
      const std::uint8_t c1 = bytes[i + 1];
      const std::uint8_t j1 = draws[i + 1];
      const std::uint32_t p0 = inverse[c0];
      const std::uint32_t k0 = subst[j0];
      std::uint32_t p1 = inverse[c1];
      std::uint32_t k1 = subst[j1];
      p1 = c1 == c0 ? j0 : p1;
      p1 = c1 == k0 ? p0 : p1;
      k1 = j1 == p0 ? k0 : k1;
      k1 = j1 == j0 ? c0 : k1;
      inverse[c0] = j0;
      inverse[k0] = p0;
      subst[p0] = k0;
      subst[j0] = c0;
      inverse[c1] = j1;
      inverse[k1] = p1;
      subst[p1] = k1;
      subst[j1] = c1;
      bytes[i] = static_cast<std::uint8_t>(p0);
      bytes[i + 1] = static_cast<std::uint8_t>(p1);
    }
    if (i < n) {
      const std::uint8_t c = bytes[i];
      const std::uint8_t j = draws[i];
      const std::uint32_t p = inverse[c];
      const std::uint32_t k = subst[j];
      inverse[c] = j;
      inverse[k] = p;
      subst[p] = k;
      subst[j] = c;
      bytes[i] = static_cast<std::uint8_t>(p);
    }
  };
  ForEachDrawBatch(keyStream, data, count, decodeBatch);
  Narrow(subst, cipher.SubstTable);
  Narrow(inverse, cipher.InverseTable);
}

} // namespace bytesub
