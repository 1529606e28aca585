#include "block_kernels.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/keys/keys.h"

#ifdef FILTER_HAVE_X86_KERNELS
#include <immintrin.h>
#endif

namespace bitshuf {

namespace {

// NibbleTable[x]: the four bits of x as four words of 0 or 1, bit 0 first.
constexpr std::array<std::array<BitWord, 4>, 16> MakeNibbleTable() {
  std::array<std::array<BitWord, 4>, 16> table{};
  for (unsigned x = 0; x < 16; ++x) {
    for (unsigned bit = 0; bit < 4; ++bit) {
      table[x][bit] = (x >> bit) & 1u;
    }
  }
  return table;
}

constexpr std::array<std::array<BitWord, 4>, 16> NibbleTable = MakeNibbleTable();

// Ones among eight bytes, without a population-count instruction, which
// the portable build does not assume.
inline unsigned CountWordOnes(std::uint64_t x) {
  x = x - ((x >> 1u) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2u) & 0x3333333333333333u);
  x = (x + (x >> 4u)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((x * 0x0101010101010101u) >> 56u);
}

// The cut of a run: CompleteByte over its bytes, each block that closes
// built at `blocks`. Whole steps of 32 bytes, then of 8, while the block
// stays open after each: the counts only grow within a step, so no byte of
// an accepted step can have closed the block. The step that would close it
// goes one byte at a time. A block's bytes are copied once, when it closes:
// the part held over from before out of BlockBuffer, the rest straight
// from `data`. Inlined, so that each caller's processor target applies to
// the counts of ones.
template <typename WordOnes>
[[gnu::always_inline]] inline BlockCut CutRunWith(WordOnes wordOnes, EncoderState& state,
                                                  const std::uint8_t* data, std::size_t count,
                                                  std::uint8_t* blocks, std::size_t most) {
  // The counts in locals: through the state, every load of `data` might
  // change them, and each step would wait on the last one's store.
  const unsigned threshold = state.CloseThreshold;
  unsigned ones = state.OnesCount;
  unsigned zeros = state.ZerosCount;
  std::size_t held = state.BlockPos; // the block's bytes in BlockBuffer
  std::size_t start = 0;             // the block's first byte in `data`
  std::size_t at = 0;
  BlockCut cut;
  const auto loadWord = [data](std::size_t offset) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + offset, sizeof word);
    return word;
  };
  while (cut.Closed < most) {
    for (; at + 32 <= count; at += 32) {
      const unsigned p = wordOnes(loadWord(at)) + wordOnes(loadWord(at + 8)) +
                         wordOnes(loadWord(at + 16)) + wordOnes(loadWord(at + 24));
      if (ones + p >= threshold || zeros + 256u - p >= threshold) {
        break;
      }
      ones += p;
      zeros += 256u - p;
    }
    for (; at + 8 <= count; at += 8) {
      const unsigned p = wordOnes(loadWord(at));
      if (ones + p >= threshold || zeros + 64u - p >= threshold) {
        break;
      }
      ones += p;
      zeros += 64u - p;
    }
    // The word that would close the block, or the last bytes of the run.
    const std::size_t wordEnd = std::min(count, at + 8);
    bool closes = false;
    while (at < wordEnd && !closes) {
      const unsigned p = wordOnes(data[at]);
      ones += p;
      zeros += 8u - p;
      ++at;
      closes = ones >= threshold || zeros >= threshold;
    }
    if (closes) {
      std::uint8_t* block = blocks + cut.Closed * keys::BlockSize;
      if (block != state.BlockBuffer.data()) {
        std::memcpy(block, state.BlockBuffer.data(), held);
      }
      std::memcpy(block + held, data + start, at - start);
      CloseCountedBlock(state, block, held + at - start, ones, zeros);
      ++cut.Closed;
      held = 0;
      start = at;
      ones = 0;
      zeros = 0;
    } else if (at == count) {
      break;
    }
  }
  // What the last block closed left of the run, or all of it (an empty run
  // may come with no buffer at all).
  if (at > start) {
    std::memcpy(state.BlockBuffer.data() + held, data + start, at - start);
  }
  state.BlockPos = static_cast<std::uint16_t>(held + at - start);
  state.OnesCount = static_cast<std::uint16_t>(ones);
  state.ZerosCount = static_cast<std::uint16_t>(zeros);
  cut.Used = at;
  return cut;
}

BlockCut CutRunPortable(EncoderState& state, const std::uint8_t* data, std::size_t count,
                        std::uint8_t* blocks, std::size_t most) {
  return CutRunWith(CountWordOnes, state, data, count, blocks, most);
}

#ifdef FILTER_HAVE_X86_KERNELS

// The same with the processor's population count, for bytes as for words
// (std::popcount without the target is a call into the compiler's library).
__attribute__((target("popcnt"))) BlockCut CutRunPopcnt(EncoderState& state,
                                                        const std::uint8_t* data, std::size_t count,
                                                        std::uint8_t* blocks, std::size_t most) {
  return CutRunWith(
      [](std::uint64_t word) { return static_cast<unsigned>(__builtin_popcountll(word)); }, state,
      data, count, blocks, most);
}

#endif

// The exchanges of one table of draws, in the given order. Whole words: on
// this kind of processor a byte load that waits on a byte store just before
// it costs three times a word's. Unrolled, so that the loop's speed does not
// depend on where the compiler places it: a loop of one exchange that
// straddles two 64-byte code lines ran 1.34 times slower than the same
// instructions inside one.
template <bool Backward> void ExchangeBits(BitWord* bits, const std::uint16_t* drawTable) {
#pragma GCC unroll 8
  for (std::size_t step = 0; step < BlockBits; ++step) {
    const std::size_t i = Backward ? BlockBits - 1 - step : step;
    const std::size_t a = drawTable[i];
    const BitWord bitI = bits[i];
    bits[i] = bits[a];
    bits[a] = bitI;
  }
}

// 24 KiB for each thread that permutes (words and their draws; the AVX2 path
// needs the words alone), in its thread-local storage rather
// than on the stack: the programs must run with as small a stack as any
// filter. Nothing to destroy, so nothing runs at a thread's end.
struct PermuteScratch {
  alignas(64) std::array<std::uint16_t, BlockBits> DrawTable;
  alignas(64) std::array<BitWord, BlockBits> Bits;
};

thread_local PermuteScratch ThreadScratch;

template <bool Backward> void PermuteBlock(std::uint8_t* block, keys::KeyStream& keyStream) {
  PermuteScratch& scratch = ThreadScratch;
  DrawBlockTable(keyStream, scratch.DrawTable.data());
  UnpackBlock(block, scratch.Bits.data());
  ExchangeBits<Backward>(scratch.Bits.data(), scratch.DrawTable.data());
  PackBlock(scratch.Bits.data(), block);
}

} // namespace

void DrawBlockTable(keys::KeyStream& keyStream, std::uint16_t* drawTable) {
  keys::DrawMany(keyStream, BlockBits, drawTable, BlockBits);
}

namespace {

void UnpackBlockPortable(const std::uint8_t* block, BitWord* bits) {
  for (std::size_t at = 0; at < keys::BlockSize; ++at) {
    std::memcpy(bits + 8 * at, NibbleTable[block[at] & 15u].data(), 4 * sizeof(BitWord));
    std::memcpy(bits + 8 * at + 4, NibbleTable[block[at] >> 4u].data(), 4 * sizeof(BitWord));
  }
}

#ifdef FILTER_HAVE_X86_KERNELS
// A byte's eight words in one register: the byte in every lane, each lane's
// bit kept, then 0 or 1.
__attribute__((target("avx2"))) void UnpackBlockAvx2(const std::uint8_t* block, BitWord* bits) {
  const __m256i select = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i one = _mm256_set1_epi32(1);
  for (std::size_t at = 0; at < keys::BlockSize; ++at) {
    // The byte in every byte of the register, one load: the mask keeps lane
    // b's bit b in its low byte and clears the rest.
    const __m256i kept = _mm256_and_si256(_mm256_set1_epi8(static_cast<char>(block[at])), select);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bits + 8 * at), _mm256_min_epu32(kept, one));
  }
}
#endif

} // namespace

void UnpackBlock(const std::uint8_t* block, BitWord* bits) {
#ifdef FILTER_HAVE_X86_KERNELS
  if (keys::UsableCpuFeatures().Avx2) {
    UnpackBlockAvx2(block, bits);
    return;
  }
#endif
  UnpackBlockPortable(block, bits);
}

namespace {

void PackBlockPortable(const BitWord* bits, std::uint8_t* block) {
  for (std::size_t at = 0; at < keys::BlockSize; ++at) {
    unsigned b = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      b |= (bits[8 * at + bit] & 1u) << bit;
    }
    block[at] = static_cast<std::uint8_t>(b);
  }
}

#ifdef FILTER_HAVE_X86_KERNELS
// 16 words to 16 bytes of 0 or 1, moved to the sign bit, gathered. SSE2 is
// part of every x86-64 processor.
void PackBlockSse2(const BitWord* bits, std::uint8_t* block) {
  for (std::size_t at = 0; at < keys::BlockSize; at += 2) {
    const auto* words = reinterpret_cast<const __m128i*>(bits + 8 * at);
    const __m128i low = _mm_packs_epi32(_mm_load_si128(words), _mm_load_si128(words + 1));
    const __m128i high = _mm_packs_epi32(_mm_load_si128(words + 2), _mm_load_si128(words + 3));
    const __m128i bytes = _mm_slli_epi16(_mm_packs_epi16(low, high), 7);
    const auto mask = static_cast<std::uint16_t>(_mm_movemask_epi8(bytes));
    block[at] = static_cast<std::uint8_t>(mask);
    block[at + 1] = static_cast<std::uint8_t>(mask >> 8u);
  }
}

// 32 words to 32 bytes of 0 or 1 and their sign bits gathered: four bytes of
// the block a step. The packs work within 128-bit halves; the permute puts
// the bytes back in order.
__attribute__((target("avx2"))) void PackBlockAvx2(const BitWord* bits, std::uint8_t* block) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (std::size_t at = 0; at < keys::BlockSize; at += 4) {
    const auto* words = reinterpret_cast<const __m256i*>(bits + 8 * at);
    const __m256i low =
        _mm256_packs_epi32(_mm256_loadu_si256(words), _mm256_loadu_si256(words + 1));
    const __m256i high =
        _mm256_packs_epi32(_mm256_loadu_si256(words + 2), _mm256_loadu_si256(words + 3));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(low, high), order);
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 7)));
    std::memcpy(block + at, &mask, sizeof mask);
  }
}
#endif

} // namespace

void PackBlock(const BitWord* bits, std::uint8_t* block) {
#ifdef FILTER_HAVE_X86_KERNELS
  if (keys::UsableCpuFeatures().Avx2) {
    PackBlockAvx2(bits, block);
    return;
  }
  if (keys::UsableCpuFeatures().Sse2) {
    PackBlockSse2(bits, block);
    return;
  }
#endif
  PackBlockPortable(bits, block);
}

namespace {

#ifdef FILTER_HAVE_X86_KERNELS

// The permutation on one 32-bit word per bit, with its draws made as the
// exchanges go, 32 at a time, each 32 made before the 32 before them are
// exchanged: the generator's multiplications run beside the exchanges' loads
// and stores instead of before them, and no table of 4096 draws is written
// and read back. Words, not bytes: on the processor of docs/performance.md
// (AMD family 25) the exchange loop alone took 2.8 times as long on bytes as
// on words (on the machine before, bytes were 5 % faster).
// Backward, the chunks go from the last draws to the first, the lanes moved
// 32 steps back at a time (the step is invertible, its multiplier being
// odd), so the draws need not be made first either. Unaligned loads and
// stores: not every compiler for Windows aligns thread-local storage to 32
// bytes.
template <bool Backward>
__attribute__((target("avx2"))) void PermuteBlockAvx2(std::uint8_t* block,
                                                      keys::KeyStream& keyStream) {
  constexpr std::size_t Lanes = 32;
  constexpr std::size_t Chunks = BlockBits / Lanes;
  constexpr std::uint64_t Cycle = std::uint64_t{1} << 32u; // the generator's period
  constexpr keys::KeyStep Next = keys::ComposeSteps(Backward ? Cycle - Lanes : Lanes);
  constexpr keys::KeyStep ToLastChunk = keys::ComposeSteps(BlockBits - Lanes);
  constexpr keys::KeyStep Whole = keys::ComposeSteps(BlockBits);
  BitWord* bits = ThreadScratch.Bits.data();
  UnpackBlockAvx2(block, bits);
  const std::uint32_t seed = keyStream.KeySeed;
  // The state before the first chunk's first draw, then the lanes' states.
  std::uint32_t state = Backward ? ToLastChunk.Apply(seed) : seed;
  alignas(32) std::uint32_t states[Lanes];
  for (std::uint32_t& laneState : states) {
    state = state * keys::KeyMultiplier + keys::KeyIncrement;
    laneState = state;
  }
  __m256i lane[4];
  for (std::size_t v = 0; v < 4; ++v) {
    lane[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states + 8 * v));
  }
  const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(Next.Multiplier));
  const __m256i increment = _mm256_set1_epi32(static_cast<int>(Next.Increment));
  const __m256i mask = _mm256_set1_epi32(BlockBits - 1);
  alignas(32) std::uint16_t draws[2][Lanes];
  // One more chunk is drawn than is used, so that the loop has no branch.
  for (std::size_t chunk = 0; chunk <= Chunks; ++chunk) {
    std::uint16_t* made = draws[chunk & 1u];
    for (std::size_t pair = 0; pair < 2; ++pair) {
      const __m256i a = _mm256_and_si256(_mm256_srli_epi32(lane[2 * pair], 16), mask);
      const __m256i b = _mm256_and_si256(_mm256_srli_epi32(lane[2 * pair + 1], 16), mask);
      // The pack interleaves the 128-bit halves; the permute restores order.
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(made + 16 * pair), packed);
    }
    for (std::size_t v = 0; v < 4; ++v) {
      lane[v] = _mm256_add_epi32(_mm256_mullo_epi32(lane[v], multiplier), increment);
    }
    if (chunk == 0) {
      continue;
    }
    const std::uint16_t* ready = draws[(chunk - 1) & 1u];
    const std::size_t base = Backward ? BlockBits - Lanes * chunk : Lanes * (chunk - 1);
#pragma GCC unroll 32
    for (std::size_t step = 0; step < Lanes; ++step) {
      const std::size_t at = Backward ? Lanes - 1 - step : step;
      const std::size_t i = base + at;
      const std::size_t partner = ready[at];
      const auto bitI = bits[i];
      bits[i] = bits[partner];
      bits[partner] = bitI;
    }
  }
  keyStream.KeySeed = Whole.Apply(seed);
  PackBlockAvx2(bits, block);
}

#endif

template <bool Backward> void PermuteChosen(std::uint8_t* block, keys::KeyStream& keyStream) {
#ifdef FILTER_HAVE_X86_KERNELS
  if (keys::UsableCpuFeatures().Avx2) {
    PermuteBlockAvx2<Backward>(block, keyStream);
    return;
  }
#endif
  PermuteBlock<Backward>(block, keyStream);
}

} // namespace

void ShuffleBlock(std::uint8_t* block, keys::KeyStream& keyStream) {
  PermuteChosen<false>(block, keyStream);
}

void UnshuffleBlock(std::uint8_t* block, keys::KeyStream& keyStream) {
  PermuteChosen<true>(block, keyStream);
}

std::optional<std::size_t> DecodeBlock(std::uint8_t* block, keys::KeyStream& keyStream) {
  UnshuffleBlock(block, keyStream);
  return ScanBlock(block);
}

BlockCut CompleteBytes(EncoderState& state, const std::uint8_t* data, std::size_t count,
                       std::uint8_t* blocks, std::size_t most) {
#ifdef FILTER_HAVE_X86_KERNELS
  if (keys::UsableCpuFeatures().Popcnt) {
    return CutRunPopcnt(state, data, count, blocks, most);
  }
#endif
  return CutRunPortable(state, data, count, blocks, most);
}

} // namespace bitshuf
