#include "bytesub_streams.h"

#include <vector>

#include "subst_cipher.h"

namespace bytesub {

namespace {

using ByteOperation = std::uint8_t (*)(SubstCipher&, filter::KeyStream&, std::uint8_t);

// Reads, transforms in place and writes until the end of input; a failed
// write ends the loop at once.
void RunSubstLoop(SubstCipher& cipher, filter::KeyStream& keyStream, ByteOperation operation) {
  std::vector<std::uint8_t> buffer(filter::IoBlockSize);
  for (;;) {
    const std::size_t got = filter::ReadBlock(filter::InStream, buffer.data(), filter::IoBlockSize);
    if (got == 0) {
      return;
    }
    for (std::size_t i = 0; i < got; ++i) {
      buffer[i] = operation(cipher, keyStream, buffer[i]);
    }
    if (filter::WriteBlock(filter::OutStream, buffer.data(), got) != got) {
      return;
    }
  }
}

} // namespace

void SubstEncodeStream(filter::KeyStream& keyStream) {
  SubstCipher cipher;
  BuildSubstTable(cipher, keyStream);
  RunSubstLoop(cipher, keyStream, EncodeByte);
}

void SubstDecodeStream(filter::KeyStream& keyStream) {
  SubstCipher cipher;
  BuildInverseTable(cipher, keyStream);
  RunSubstLoop(cipher, keyStream, DecodeByte);
}

filter::FilterProgram MakeBytesubProgram() {
  return {"bytesub", "BYTESUB_KEY", {SubstEncodeStream, SubstDecodeStream}};
}

} // namespace bytesub
