// Damaged files through the repairs: any plain bytes under any key,
// enciphered, then damaged as transfers and media damage them; the repairs
// must never fail or run out of range, an undamaged bitshuf file must come
// back exact and whole, and an undamaged bytesub file exact. Input: a byte
// choosing the cipher (even: bitshuf, odd: bytesub), 4 bytes of key
// (little-endian), a count of damages (0 to 3, the low 2 bits), each as 3
// bytes (what, where low, where high), then the plain data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "lib/bitshuf/block_stream.h"
#include "lib/bytesub/subst_cipher.h"
#include "lib/bytesub/subst_kernels.h"
#include "lib/keys/block_size.h"
#include "lib/repair/repair.h"
#include "stream_reference.h"
#include "transfer_damage.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes EncipherBytesub(Bytes plain, std::uint32_t key) {
  bytesub::SubstCipher tables;
  keys::KeyStream keyStream{key};
  bytesub::BuildSubstTable(tables, keyStream);
  bytesub::EncodeBytes(tables, keyStream, plain.data(), plain.size());
  return plain;
}

void Damage(Bytes& bytes, std::uint8_t what, std::size_t where) {
  if (bytes.empty()) {
    return;
  }
  const std::size_t at = where % bytes.size();
  const auto place = bytes.begin() + static_cast<std::ptrdiff_t>(at);
  switch (what % 6) {
  case 0:
    bytes.erase(place);
    break;
  case 1:
    bytes.insert(place, what);
    break;
  case 2:
    bytes[at] = static_cast<std::uint8_t>(bytes[at] ^ (1u << (what / 8 % 8)));
    break;
  case 3:
    std::fill(place,
              place + static_cast<std::ptrdiff_t>(std::min<std::size_t>(512, bytes.size() - at)),
              std::uint8_t{0});
    break;
  case 4:
    bytes = testing_support::SendAsText(bytes, what < 128 ? 0x1A : 0x00);
    break;
  default:
    bytes.resize(at);
    break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) {
    return 0;
  }
  const bool isBitshuf = (data[0] & 1u) == 0;
  const std::uint32_t key = fuzzing::ReadKey(data + 1);
  const std::size_t damages = data[5] & 3u;
  std::size_t at = 6;
  if (size < at + 3 * damages) {
    return 0;
  }
  const std::uint8_t* harm = data + at;
  at += 3 * damages;
  const Bytes plain(data + at, data + size);
  Bytes file =
      isBitshuf ? testing_support::EncipherWholeStream(plain, key) : EncipherBytesub(plain, key);
  for (std::size_t d = 0; d < damages; ++d) {
    Damage(file, harm[3 * d], harm[3 * d + 1] | static_cast<std::size_t>(harm[3 * d + 2]) << 8u);
  }
  const keysearch::CipherFormat format =
      isBitshuf ? keysearch::CipherFormat::Bitshuf : keysearch::CipherFormat::Bytesub;
  const repair::TransferRepair transfer = repair::RepairTransfer(file, format);
  const repair::RescueResult result =
      isBitshuf ? repair::RepairBitshuf(transfer, key) : repair::RepairBytesub(transfer, key);
  for (const repair::Finding& finding : result.Findings) {
    if (repair::DescribeFinding(finding).empty()) {
      std::abort();
    }
  }
  repair::DescribeSummary(result);
  // The repair a window at a time gives the same, whatever its pieces.
  const std::size_t pieceSize = 1 + (data[5] >> 2u) * 97u;
  const repair::HeldBytes reader(file);
  repair::HeldPlain handed;
  repair::WindowRepair window(format, key, reader, handed);
  for (std::size_t from = 0; from < file.size(); from += pieceSize) {
    window.Count(std::span(file).subspan(from, std::min(pieceSize, file.size() - from)));
  }
  for (std::size_t from = 0; from < file.size(); from += pieceSize) {
    window.Repair(std::span(file).subspan(from, std::min(pieceSize, file.size() - from)));
  }
  window.Finish();
  const Bytes& pieces = handed.Bytes;
  if (pieces != result.Plain || window.Result().Whole() != result.Whole() ||
      repair::DescribeReport(window.Transfer(), window.Result()) !=
          repair::DescribeReport(transfer, result)) {
    std::abort();
  }
  if (damages == 0 && isBitshuf && transfer.Findings.empty() &&
      (result.Plain != plain || !result.Whole())) {
    std::abort();
  }
  // No byte is changed without evidence of damage.
  if (damages == 0 && !isBitshuf && transfer.Findings.empty() && result.Plain != plain) {
    std::abort();
  }
  return 0;
}
