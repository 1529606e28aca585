#include "bytesub_streams.h"

#include <vector>

#include "subst_cipher.h"
#include "subst_kernels.h"

namespace bytesub {

namespace {

using RunOperation = void (*)(SubstCipher&, filter::KeyStream&, std::uint8_t*, std::size_t);

// Reads, transforms in place and writes until the end of input; a failed
// write ends the loop at once.
void RunSubstLoop(SubstCipher& cipher, filter::KeyStream& keyStream, RunOperation operation) {
  std::vector<std::uint8_t> buffer(filter::IoBlockSize);
  for (;;) {
    const std::size_t got = filter::ReadBlock(filter::InStream, buffer.data(), filter::IoBlockSize);
    if (got == 0) {
      return;
    }
    operation(cipher, keyStream, buffer.data(), got);
    if (filter::WriteBlock(filter::OutStream, buffer.data(), got) != got) {
      return;
    }
  }
}

} // namespace

void SubstEncodeStream(filter::KeyStream& keyStream) {
  SubstCipher cipher;
  BuildSubstTable(cipher, keyStream);
  RunSubstLoop(cipher, keyStream, EncodeBytes);
}

void SubstDecodeStream(filter::KeyStream& keyStream) {
  SubstCipher cipher;
  BuildInverseTable(cipher, keyStream);
  RunSubstLoop(cipher, keyStream, DecodeBytes);
}

filter::FilterProgram MakeBytesubProgram() {
  return {"bytesub", "BYTESUB_KEY", {SubstEncodeStream, SubstDecodeStream}};
}

} // namespace bytesub
