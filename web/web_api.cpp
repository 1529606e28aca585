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
#include <optional>

#include <emscripten/emscripten.h>

#include "block_check.h"
#include "block_encoder.h"
#include "block_kernels.h"
#include "block_size.h"
#include "key_stream.h"
#include "subst_cipher.h"
#include "subst_kernels.h"

namespace {

using filter::BlockSize;

constexpr std::size_t PieceSize = std::size_t{1} << 20;

// Every count-closed block takes at least 255 input bytes, and at most 509
// are carried over from the piece before.
constexpr std::size_t MaxPieceBlocks = (PieceSize + 509) / 255 + 1;

enum JobProgram : int { ProgramBitshuf = 0, ProgramBytesub = 1 };

// What the page is told, as bits of JobFlags.
enum JobFlag : unsigned {
  FlagUndecipherable = 1u, // a block with no balance byte: the output ends before it
  FlagCutInsideBlock = 2u, // the input ends inside a block, which gives no output
  FlagCountClosedEnd = 4u, // the last block is count-closed: maybe cut short at a block boundary
  FlagIrregularBlock = 8u, // a block that the encoder does not write there: wrong key or damage
};

struct WebJob {
  int Program = ProgramBitshuf;
  bool Deciphering = false;
  filter::KeyStream Keys;
  bitshuf::EncoderState Encoder;
  bytesub::SubstCipher Subst;

  // The input room: BlockSize bytes in front of the piece, where the
  // unfinished block of the piece before is put back.
  std::unique_ptr<std::uint8_t[]> Input;
  std::size_t Held = 0; // bytes of an unfinished block, deciphering bitshuf
  std::unique_ptr<std::uint8_t[]> Output;
  const std::uint8_t* OutData = nullptr;
  std::size_t OutCount = 0;

  unsigned Flags = 0;
  bool Stopped = false;             // no further piece is taken
  std::uint32_t Blocks = 0;         // bitshuf blocks written or read
  std::uint32_t FirstIrregular = 0; // 1-based number of the first irregular block
  std::uint32_t Irregulars = 0;
  std::uint32_t BadBlock = 0; // 1-based number of the undecipherable block
  bitshuf::BlockKind LastKind = bitshuf::BlockKind::Foreign;

  std::uint8_t* Piece() { return Input.get() + BlockSize; }
};

void EncipherBlocks(WebJob& job, std::size_t count) {
  const std::uint8_t* data = job.Piece();
  std::size_t outCount = 0;
  for (std::size_t at = 0; at < count;) {
    const bitshuf::BlockCut cut = bitshuf::CompleteBytes(job.Encoder, data + at, count - at);
    at += cut.Used;
    if (cut.Closed) {
      std::uint8_t* block = job.Output.get() + outCount;
      std::memcpy(block, job.Encoder.BlockBuffer.data(), BlockSize);
      bitshuf::ShuffleBlockFast(block, job.Keys);
      outCount += BlockSize;
      ++job.Blocks;
    }
  }
  job.OutData = job.Output.get();
  job.OutCount = outCount;
}

void NoteBlock(WebJob& job, const std::uint8_t* plainBlock) {
  const bitshuf::BlockShape shape = bitshuf::CheckPlainBlock(plainBlock);
  // Only the stream's final block may be a last block.
  const bool irregular = shape.Kind == bitshuf::BlockKind::Foreign ||
                         (job.Blocks > 1 && job.LastKind == bitshuf::BlockKind::Last);
  if (irregular) {
    if (job.Irregulars == 0) {
      job.FirstIrregular = job.Blocks;
    }
    ++job.Irregulars;
    job.Flags |= FlagIrregularBlock;
  }
  job.LastKind = shape.Kind;
}

void DecipherBlocks(WebJob& job, std::size_t count) {
  // The unfinished block of the piece before goes back in front of this one.
  std::uint8_t* const start = job.Piece() - job.Held;
  std::memmove(start, job.Input.get(), job.Held);
  const std::size_t total = job.Held + count;
  const std::size_t whole = total / BlockSize * BlockSize;
  std::size_t outCount = 0;
  for (std::size_t at = 0; at < whole; at += BlockSize) {
    std::uint8_t* block = start + at;
    const std::optional<std::size_t> length = bitshuf::DecodeBlockFast(block, job.Keys);
    ++job.Blocks;
    if (!length) {
      job.Flags |= FlagUndecipherable;
      job.BadBlock = job.Blocks;
      job.Stopped = true;
      break;
    }
    NoteBlock(job, block);
    std::memcpy(job.Output.get() + outCount, block, *length);
    outCount += *length;
  }
  if (!job.Stopped) {
    job.Held = total - whole;
    std::memcpy(job.Input.get(), start + whole, job.Held);
  }
  job.OutData = job.Output.get();
  job.OutCount = outCount;
}

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE std::size_t JobPieceSize() { return PieceSize; }

// `key` is the key's 32-bit pattern. Nothing when memory runs out.
EMSCRIPTEN_KEEPALIVE WebJob* CreateJob(int program, int deciphering, std::uint32_t key) {
  std::unique_ptr<WebJob> job(new (std::nothrow) WebJob);
  if (!job) {
    return nullptr;
  }
  job->Program = program == ProgramBytesub ? ProgramBytesub : ProgramBitshuf;
  job->Deciphering = deciphering != 0;
  job->Keys.KeySeed = key;
  job->Input.reset(new (std::nothrow) std::uint8_t[BlockSize + PieceSize]);
  if (!job->Input) {
    return nullptr;
  }
  if (job->Program == ProgramBitshuf) {
    const std::size_t room = job->Deciphering ? PieceSize + BlockSize : MaxPieceBlocks * BlockSize;
    job->Output.reset(new (std::nothrow) std::uint8_t[room]);
    if (!job->Output) {
      return nullptr;
    }
  }
  if (job->Program == ProgramBitshuf) {
    bitshuf::ResetBlock(job->Encoder);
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
    if (job->Encoder.BlockPos > 0) {
      bitshuf::CompleteLastBlock(job->Encoder);
      std::memcpy(job->Output.get(), job->Encoder.BlockBuffer.data(), BlockSize);
      bitshuf::ShuffleBlockFast(job->Output.get(), job->Keys);
      ++job->Blocks;
      job->OutData = job->Output.get();
      job->OutCount = BlockSize;
    }
    return;
  }
  if (job->Held > 0) {
    job->Flags |= FlagCutInsideBlock;
  } else if (job->Blocks > 0 && job->LastKind == bitshuf::BlockKind::CountClosed) {
    job->Flags |= FlagCountClosedEnd;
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
// Of the `offered` bytes handed to the job, those it took: at a block that
// cannot be deciphered, the bytes up to that block's end.
EMSCRIPTEN_KEEPALIVE double JobBytesTaken(const WebJob* job, double offered) {
  if ((job->Flags & FlagUndecipherable) == 0) {
    return offered;
  }
  return std::min(offered, static_cast<double>(job->BadBlock) * BlockSize);
}
// The bytes of the unfinished block that the input ended in, which give no
// output.
EMSCRIPTEN_KEEPALIVE std::size_t JobLeftOver(const WebJob* job) {
  return (job->Flags & FlagCutInsideBlock) != 0 ? job->Held : 0;
}
EMSCRIPTEN_KEEPALIVE std::size_t JobBlockSize() { return BlockSize; }
EMSCRIPTEN_KEEPALIVE std::uint32_t JobBlocks(const WebJob* job) { return job->Blocks; }
EMSCRIPTEN_KEEPALIVE std::uint32_t JobBadBlock(const WebJob* job) { return job->BadBlock; }
EMSCRIPTEN_KEEPALIVE std::uint32_t JobFirstIrregular(const WebJob* job) {
  return job->FirstIrregular;
}
EMSCRIPTEN_KEEPALIVE std::uint32_t JobIrregulars(const WebJob* job) { return job->Irregulars; }

EMSCRIPTEN_KEEPALIVE void DeleteJob(WebJob* job) { delete job; }

} // extern "C"
