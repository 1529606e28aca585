// The page's C interface: one job enciphers or deciphers one file under one
// key, handed to it in pieces of at most PieceSize bytes, with the cipher's
// state carried from piece to piece, so that the output is that of the
// programs whatever the pieces. A job never fails; what went wrong is kept in
// its flags for the page to say.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>

#include <emscripten/emscripten.h>

#include "lib/bitshuf/bitshuf.h"
#include "lib/bytesub/bytesub.h"
#include "lib/keys/keys.h"

namespace {

using keys::BlockSize;

constexpr std::size_t PieceSize = std::size_t{1} << 20;

enum JobProgram : int { ProgramBitshuf = 0, ProgramBytesub = 1 };

// What the page is told, as bits of JobFlags.
enum JobFlag : unsigned {
  FlagUndecipherable = 1u, // blocks with no balance byte: they give nothing, the rest goes on
  FlagCutInsideBlock = 2u, // the input ends inside a block, which gives no output
  FlagCountClosedEnd = 4u, // the last block is count-closed: maybe cut short at a block boundary
  FlagIrregularBlock = 8u, // a block that the encoder does not write there: wrong key or damage
};

struct WebJob {
  WebJob(int program, bool deciphering, std::uint32_t key)
      : Program(program), Deciphering(deciphering), Keys{key}, Encoder(key), Decoder(key) {}

  int Program;
  bool Deciphering;
  keys::KeyStream Keys; // bytesub's
  bitshuf::StreamEncoder Encoder;
  bitshuf::StreamDecoder Decoder;
  bytesub::SubstCipher Subst;

  // The input room: BlockSize bytes in front of the piece, where the
  // unfinished block of the piece before is put back.
  std::unique_ptr<std::uint8_t[]> Input;
  std::unique_ptr<std::uint8_t[]> Output;
  std::unique_ptr<std::uint32_t[]> Seeds; // of the piece's bitshuf blocks
  const std::uint8_t* OutData = nullptr;
  std::size_t OutCount = 0;

  unsigned Flags = 0;
  bool Stopped = false;     // no further piece is taken
  std::uint32_t Blocks = 0; // bitshuf blocks written or read
  std::string LostBlocks;   // what the program says of the blocks lost, once finished

  std::uint8_t* Piece() { return Input.get() + BlockSize; }
};

void EncipherBlocks(WebJob& job, std::size_t count) {
  const std::size_t blocks =
      job.Encoder.CutBytes(std::span(job.Piece(), count), job.Output.get(), job.Seeds.get());
  bitshuf::ShuffleBlocks(job.Output.get(), job.Seeds.get(), blocks);
  job.Blocks += static_cast<std::uint32_t>(blocks);
  job.OutData = job.Output.get();
  job.OutCount = blocks * BlockSize;
}

void DecipherBlocks(WebJob& job, std::size_t count) {
  // The unfinished block of the piece before goes back in front of this one.
  const std::size_t held = job.Decoder.PutBackHeld(job.Input.get());
  std::uint8_t* const start = job.Piece() - held;
  std::memmove(start, job.Input.get(), held);
  const std::size_t blocks = job.Decoder.CutBlocks(start, held + count, job.Seeds.get());
  std::size_t outCount = 0;
  for (std::size_t k = 0; k < blocks; ++k) {
    std::uint8_t* block = start + k * BlockSize;
    const bitshuf::BlockShape shape = bitshuf::DecipherBlock(block, job.Seeds[k]);
    const bitshuf::BlockVerdict verdict = job.Decoder.JudgeBlock(shape);
    ++job.Blocks;
    // As in the program: the block gives nothing, and the next is deciphered
    // under its own draws.
    if (verdict == bitshuf::BlockVerdict::Undecipherable) {
      job.Flags |= FlagUndecipherable;
      continue;
    }
    if (bitshuf::IsIrregular(verdict)) {
      job.Flags |= FlagIrregularBlock;
    }
    std::memcpy(job.Output.get() + outCount, block, shape.DataLength);
    outCount += shape.DataLength;
  }
  job.OutData = job.Output.get();
  job.OutCount = outCount;
}

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE std::size_t JobPieceSize() { return PieceSize; }

// `key` is the key's 32-bit pattern. Nothing when memory runs out.
EMSCRIPTEN_KEEPALIVE WebJob* CreateJob(int program, int deciphering, std::uint32_t key) {
  std::unique_ptr<WebJob> job(new (std::nothrow) WebJob(
      program == ProgramBytesub ? ProgramBytesub : ProgramBitshuf, deciphering != 0, key));
  if (!job) {
    return nullptr;
  }
  job->Input.reset(new (std::nothrow) std::uint8_t[BlockSize + PieceSize]);
  if (!job->Input) {
    return nullptr;
  }
  if (job->Program == ProgramBitshuf) {
    const std::size_t blocks =
        job->Deciphering ? PieceSize / BlockSize + 1 : bitshuf::MaxBlocksFor(PieceSize);
    job->Output.reset(new (std::nothrow) std::uint8_t[blocks * BlockSize]);
    job->Seeds.reset(new (std::nothrow) std::uint32_t[blocks]);
    if (!job->Output || !job->Seeds) {
      return nullptr;
    }
  } else if (job->Deciphering) {
    bytesub::BuildInverseTable(job->Subst, job->Keys);
  } else {
    bytesub::BuildSubstTable(job->Subst, job->Keys);
  }
  return job.release();
}

// Where the page puts the next piece: PieceSize bytes of room.
EMSCRIPTEN_KEEPALIVE std::uint8_t* JobInput(WebJob* job) { return job->Piece(); }

// Takes the `count` bytes put at JobInput; its output is then at JobOutput.
// Returns 0, or 1 when the job has stopped and takes no further piece.
EMSCRIPTEN_KEEPALIVE int RunPiece(WebJob* job, std::size_t count) {
  job->OutCount = 0;
  if (job->Stopped) {
    return 1;
  }
  count = std::min(count, PieceSize);
  if (job->Program == ProgramBytesub) {
    std::uint8_t* data = job->Piece();
    if (job->Deciphering) {
      bytesub::DecodeBytes(job->Subst, job->Keys, data, count);
    } else {
      bytesub::EncodeBytes(job->Subst, job->Keys, data, count);
    }
    job->OutData = data;
    job->OutCount = count;
  } else if (job->Deciphering) {
    DecipherBlocks(*job, count);
  } else {
    EncipherBlocks(*job, count);
  }
  return job->Stopped ? 1 : 0;
}

// After the last piece: the closing block when enciphering with bitshuf
// (then at JobOutput), and the flags that only the end can tell.
EMSCRIPTEN_KEEPALIVE void FinishJob(WebJob* job) {
  job->OutCount = 0;
  if (job->Program != ProgramBitshuf || job->Stopped) {
    job->Stopped = true;
    return;
  }
  job->Stopped = true;
  if (!job->Deciphering) {
    const std::size_t blocks = job->Encoder.CutLastBlock(job->Output.get(), job->Seeds.get());
    bitshuf::ShuffleBlocks(job->Output.get(), job->Seeds.get(), blocks);
    job->Blocks += static_cast<std::uint32_t>(blocks);
    job->OutData = job->Output.get();
    job->OutCount = blocks * BlockSize;
    return;
  }
  job->LostBlocks = bitshuf::DescribeLostBlocks(job->Decoder);
  switch (job->Decoder.JudgeEnd()) {
  case bitshuf::StreamEnd::CutInsideBlock:
    job->Flags |= FlagCutInsideBlock;
    break;
  case bitshuf::StreamEnd::CountClosedEnd:
    job->Flags |= FlagCountClosedEnd;
    break;
  case bitshuf::StreamEnd::Whole:
    break;
  }
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t* JobOutput(const WebJob* job) { return job->OutData; }
EMSCRIPTEN_KEEPALIVE std::size_t JobOutputSize(const WebJob* job) { return job->OutCount; }
EMSCRIPTEN_KEEPALIVE unsigned JobFlags(const WebJob* job) { return job->Flags; }
// The flags one by one, so that the page need not know their bits.
EMSCRIPTEN_KEEPALIVE int JobUndecipherable(const WebJob* job) {
  return (job->Flags & FlagUndecipherable) != 0 ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE int JobCutInsideBlock(const WebJob* job) {
  return (job->Flags & FlagCutInsideBlock) != 0 ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE int JobCountClosedEnd(const WebJob* job) {
  return (job->Flags & FlagCountClosedEnd) != 0 ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE int JobIrregular(const WebJob* job) {
  return (job->Flags & FlagIrregularBlock) != 0 ? 1 : 0;
}
// The bytes of the unfinished block that the input ended in, which give no
// output.
EMSCRIPTEN_KEEPALIVE std::size_t JobLeftOver(const WebJob* job) {
  return (job->Flags & FlagCutInsideBlock) != 0 ? job->Decoder.CountHeld() : 0;
}
EMSCRIPTEN_KEEPALIVE std::size_t JobBlockSize() { return BlockSize; }
EMSCRIPTEN_KEEPALIVE std::uint32_t JobBlocks(const WebJob* job) { return job->Blocks; }
// The line the program ends with when blocks held no balance byte ("blocks 5
// to 9 hold no balance byte: their data is lost"), after FinishJob; "" when
// none did.
EMSCRIPTEN_KEEPALIVE const char* JobLostBlocks(const WebJob* job) {
  return job->LostBlocks.c_str();
}
EMSCRIPTEN_KEEPALIVE std::uint32_t JobFirstIrregular(const WebJob* job) {
  return static_cast<std::uint32_t>(job->Decoder.FirstIrregular());
}
EMSCRIPTEN_KEEPALIVE std::uint32_t JobIrregulars(const WebJob* job) {
  return static_cast<std::uint32_t>(job->Decoder.CountIrregular());
}
// 1 when the first irregular block is one bitshuf writes, but behind a last
// block; 0 when it is not one that bitshuf writes.
EMSCRIPTEN_KEEPALIVE int JobFirstIrregularFollowsLast(const WebJob* job) {
  return job->Decoder.FirstIrregularVerdict() == bitshuf::BlockVerdict::AfterLast ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE void DeleteJob(WebJob* job) { delete job; }

} // extern "C"
