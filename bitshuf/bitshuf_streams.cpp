#include "bitshuf_streams.h"

#include <cstring>
#include <vector>

#include "block_decoder.h"
#include "block_encoder.h"

namespace bitshuf {

using filter::BlockSize;
using filter::IoBlockSize;

namespace {

// Every count-closed block holds at least 255 input bytes, and at most 509
// are carried over from the read before.
constexpr std::size_t MaxBlocksPerRead = (IoBlockSize + 509) / 255;

} // namespace

void BlockEncodeStream(filter::KeyStream& keyStream) {
  EncoderState state;
  ResetBlock(state);
  std::vector<std::uint8_t> InBuffer(IoBlockSize);
  std::vector<std::uint8_t> outBuffer(MaxBlocksPerRead * BlockSize);
  for (;;) {
    const std::size_t n = filter::ReadBlock(filter::InStream, InBuffer.data(), IoBlockSize);
    if (n == 0) {
      break; // the end, or a failed read that the frame reports
    }
    std::size_t outCount = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (AddByte(state, InBuffer[i], keyStream)) {
        std::memcpy(outBuffer.data() + outCount, state.BlockBuffer.data(), BlockSize);
        outCount += BlockSize;
      }
    }
    if (filter::WriteBlock(filter::OutStream, outBuffer.data(), outCount) != outCount) {
      return;
    }
  }
  if (state.BlockPos > 0) {
    CloseLastBlock(state, keyStream);
    filter::WriteBlock(filter::OutStream, state.BlockBuffer.data(), BlockSize);
  }
}

void BlockDecodeStream(filter::KeyStream& keyStream) {
  std::vector<std::uint8_t> InBuffer(IoBlockSize);
  std::size_t held = 0; // bytes of an unfinished block at the front
  for (;;) {
    const std::size_t n =
        filter::ReadBlock(filter::InStream, InBuffer.data() + held, IoBlockSize - held);
    if (n == 0) {
      break;
    }
    held += n;
    const std::size_t whole = held / BlockSize * BlockSize;
    // Each block's data are its first bytes; they are gathered at the front
    // of the buffer, behind the data of the blocks before.
    std::size_t outCount = 0;
    bool undecipherable = false;
    for (std::size_t at = 0; at < whole; at += BlockSize) {
      const std::optional<std::size_t> length = DecodeBlock(InBuffer.data() + at, keyStream);
      if (!length) {
        undecipherable = true;
        break;
      }
      std::memmove(InBuffer.data() + outCount, InBuffer.data() + at, *length);
      outCount += *length;
    }
    if (filter::WriteBlock(filter::OutStream, InBuffer.data(), outCount) != outCount) {
      return;
    }
    if (undecipherable) {
      filter::RecordFailure(filter::FailureKind::UndecipherableBlock);
      return;
    }
    std::memmove(InBuffer.data(), InBuffer.data() + whole, held - whole);
    held -= whole;
  }
  if (held > 0) {
    filter::RecordFailure(filter::FailureKind::TruncatedBlock);
  }
}

filter::FilterProgram MakeBitshufProgram() {
  return {"bitshuf", "BITSHUF_KEY", {BlockEncodeStream, BlockDecodeStream}};
}

} // namespace bitshuf
