// Microbenchmarks of the cipher kernels that run, the format's reference
// (tests/support/format_reference.h) or the one-byte routine beside each:
// one 512-byte block per iteration for bitshuf, one 32 KiB run per
// iteration for bytesub.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "format_reference.h"
#include "frame/standard_streams.h"
#include "lib/bitshuf/block_encoder.h"
#include "lib/bitshuf/block_kernels.h"
#include "lib/bitshuf/block_permutation.h"
#include "lib/bitshuf/block_stream.h"
#include "lib/bytesub/subst_cipher.h"
#include "lib/bytesub/subst_kernels.h"
#include "lib/keys/key_stream.h"

namespace {

std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(count);
  for (std::uint8_t& b : bytes) {
    b = static_cast<std::uint8_t>(generator());
  }
  return bytes;
}

void CountBytes(benchmark::State& state, std::size_t perIteration) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(perIteration));
}

using BlockOperation = void (*)(std::uint8_t*, keys::KeyStream&);

void PermuteBlocks(benchmark::State& state, BlockOperation operation) {
  std::vector<std::uint8_t> block = RandomBytes(keys::BlockSize, 1);
  keys::KeyStream keyStream{42};
  for (auto _ : state) {
    operation(block.data(), keyStream);
    benchmark::DoNotOptimize(block.data());
  }
  CountBytes(state, keys::BlockSize);
}

void BM_ShuffleBlockReference(benchmark::State& state) {
  PermuteBlocks(state, bitshuf::ShuffleBlockReference);
}
void BM_ShuffleBlock(benchmark::State& state) { PermuteBlocks(state, bitshuf::ShuffleBlock); }
void BM_UnshuffleBlockReference(benchmark::State& state) {
  PermuteBlocks(state, bitshuf::UnshuffleBlockReference);
}
void BM_UnshuffleBlock(benchmark::State& state) { PermuteBlocks(state, bitshuf::UnshuffleBlock); }

// The parts of a permutation.
void BM_DrawBlockTable(benchmark::State& state) {
  std::array<std::uint16_t, bitshuf::BlockBits> drawTable{};
  keys::KeyStream keyStream{42};
  for (auto _ : state) {
    bitshuf::DrawBlockTable(keyStream, drawTable.data());
    benchmark::DoNotOptimize(drawTable.data());
  }
  CountBytes(state, keys::BlockSize);
}

void BM_UnpackPackBlock(benchmark::State& state) {
  std::vector<std::uint8_t> block = RandomBytes(keys::BlockSize, 2);
  alignas(64) std::array<bitshuf::BitWord, bitshuf::BlockBits> bits{};
  for (auto _ : state) {
    bitshuf::UnpackBlock(block.data(), bits.data());
    benchmark::DoNotOptimize(bits.data());
    bitshuf::PackBlock(bits.data(), block.data());
    benchmark::DoNotOptimize(block.data());
  }
  CountBytes(state, keys::BlockSize);
}

// The encoder's block building on random input: bytes in per second, with
// no permutation.
constexpr std::size_t RunSize = std::size_t{64} * 1024;

void BM_CompleteByte(benchmark::State& state) {
  const std::vector<std::uint8_t> input = RandomBytes(RunSize, 3);
  bitshuf::EncoderState encoder;
  bitshuf::ResetBlock(encoder);
  for (auto _ : state) {
    for (const std::uint8_t b : input) {
      benchmark::DoNotOptimize(bitshuf::CompleteByte(encoder, b));
    }
  }
  CountBytes(state, RunSize);
}

// As the stream thread cuts each read: straight into a batch's blocks.
void BM_CompleteBytes(benchmark::State& state) {
  const std::vector<std::uint8_t> input = RandomBytes(RunSize, 3);
  const std::size_t most = bitshuf::MaxBlocksFor(RunSize);
  std::vector<std::uint8_t> blocks(most * keys::BlockSize);
  bitshuf::EncoderState encoder;
  bitshuf::ResetBlock(encoder);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        bitshuf::CompleteBytes(encoder, input.data(), input.size(), blocks.data(), most));
    benchmark::DoNotOptimize(blocks.data());
  }
  CountBytes(state, RunSize);
}

void BM_EncodeByteReference(benchmark::State& state) {
  std::vector<std::uint8_t> data = RandomBytes(RunSize, 4);
  bytesub::SubstCipher cipher;
  keys::KeyStream keyStream{42};
  bytesub::BuildSubstTable(cipher, keyStream);
  for (auto _ : state) {
    for (std::uint8_t& b : data) {
      b = bytesub::EncodeByteReference(cipher, keyStream, b);
    }
    benchmark::DoNotOptimize(data.data());
  }
  CountBytes(state, RunSize);
}

void BM_EncodeBytes(benchmark::State& state) {
  std::vector<std::uint8_t> data = RandomBytes(RunSize, 4);
  bytesub::SubstCipher cipher;
  keys::KeyStream keyStream{42};
  bytesub::BuildSubstTable(cipher, keyStream);
  for (auto _ : state) {
    bytesub::EncodeBytes(cipher, keyStream, data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  CountBytes(state, RunSize);
}

// One repeated byte: every lookup meets the exchange just before it.
void BM_EncodeBytesRepeated(benchmark::State& state) {
  std::vector<std::uint8_t> data(RunSize, 0x41);
  bytesub::SubstCipher cipher;
  keys::KeyStream keyStream{42};
  bytesub::BuildSubstTable(cipher, keyStream);
  for (auto _ : state) {
    std::fill(data.begin(), data.end(), std::uint8_t{0x41});
    bytesub::EncodeBytes(cipher, keyStream, data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  CountBytes(state, RunSize);
}

void BM_DecodeByte(benchmark::State& state) {
  std::vector<std::uint8_t> data = RandomBytes(RunSize, 5);
  bytesub::SubstCipher cipher;
  keys::KeyStream keyStream{42};
  bytesub::BuildInverseTable(cipher, keyStream);
  for (auto _ : state) {
    for (std::uint8_t& c : data) {
      c = bytesub::DecodeByte(cipher, keyStream, c);
    }
    benchmark::DoNotOptimize(data.data());
  }
  CountBytes(state, RunSize);
}

void BM_DecodeBytes(benchmark::State& state) {
  std::vector<std::uint8_t> data = RandomBytes(RunSize, 5);
  bytesub::SubstCipher cipher;
  keys::KeyStream keyStream{42};
  bytesub::BuildInverseTable(cipher, keyStream);
  for (auto _ : state) {
    bytesub::DecodeBytes(cipher, keyStream, data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  CountBytes(state, RunSize);
}

// The same algorithms as plain loops, one byte at a time, the draw made in
// line: what a straightforward C program compiled beside the kernels does.
// EncodeBytes and DecodeBytes must not be slower than these. The tables in
// locals, which the stores to `data` cannot change.
void EncodePlainLoop(bytesub::SubstCipher& cipher, keys::KeyStream& keyStream, std::uint8_t* data,
                     std::size_t count) {
  std::uint32_t seed = keyStream.KeySeed;
  std::array<std::uint8_t, 256> subst = cipher.SubstTable;
  for (std::size_t i = 0; i < count; ++i) {
    seed = seed * keys::KeyMultiplier + keys::KeyIncrement;
    const std::uint8_t j = static_cast<std::uint8_t>(seed >> 16u);
    const std::uint8_t b = data[i];
    const std::uint8_t c = subst[b];
    subst[b] = subst[j];
    subst[j] = c;
    data[i] = c;
  }
  cipher.SubstTable = subst;
  keyStream.KeySeed = seed;
}

void DecodePlainLoop(bytesub::SubstCipher& cipher, keys::KeyStream& keyStream, std::uint8_t* data,
                     std::size_t count) {
  std::uint32_t seed = keyStream.KeySeed;
  std::array<std::uint8_t, 256> subst = cipher.SubstTable;
  std::array<std::uint8_t, 256> inverse = cipher.InverseTable;
  for (std::size_t i = 0; i < count; ++i) {
    seed = seed * keys::KeyMultiplier + keys::KeyIncrement;
    const std::uint8_t j = static_cast<std::uint8_t>(seed >> 16u);
    const std::uint8_t c = data[i];
    const std::uint8_t p = inverse[c];
    const std::uint8_t k = subst[j];
    inverse[c] = inverse[k];
    inverse[k] = p;
    subst[p] = k;
    subst[j] = c;
    data[i] = p;
  }
  cipher.SubstTable = subst;
  cipher.InverseTable = inverse;
  keyStream.KeySeed = seed;
}

void BM_EncodePlainLoop(benchmark::State& state) {
  std::vector<std::uint8_t> data = RandomBytes(RunSize, 4);
  bytesub::SubstCipher cipher;
  keys::KeyStream keyStream{42};
  bytesub::BuildSubstTable(cipher, keyStream);
  for (auto _ : state) {
    EncodePlainLoop(cipher, keyStream, data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  CountBytes(state, RunSize);
}

void BM_DecodePlainLoop(benchmark::State& state) {
  std::vector<std::uint8_t> data = RandomBytes(RunSize, 5);
  bytesub::SubstCipher cipher;
  keys::KeyStream keyStream{42};
  bytesub::BuildInverseTable(cipher, keyStream);
  for (auto _ : state) {
    DecodePlainLoop(cipher, keyStream, data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  CountBytes(state, RunSize);
}

BENCHMARK(BM_ShuffleBlockReference);
// On several threads at once: how the kernel scales over the cores, apart
// from any I/O.
BENCHMARK(BM_ShuffleBlock)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_UnshuffleBlockReference);
BENCHMARK(BM_UnshuffleBlock);
BENCHMARK(BM_DrawBlockTable);
BENCHMARK(BM_UnpackPackBlock);
BENCHMARK(BM_CompleteByte);
BENCHMARK(BM_CompleteBytes);
BENCHMARK(BM_EncodeByteReference);
BENCHMARK(BM_EncodePlainLoop);
BENCHMARK(BM_EncodeBytes);
BENCHMARK(BM_EncodeBytesRepeated);
BENCHMARK(BM_DecodeByte);
BENCHMARK(BM_DecodePlainLoop);
BENCHMARK(BM_DecodeBytes);

} // namespace

BENCHMARK_MAIN();
