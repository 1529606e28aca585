// The page's C interface: one job enciphers or deciphers one file under one
// key, handed to it in pieces of at most PieceSize bytes, with the cipher's
// state carried from piece to piece, so that the output is that of the
// programs whatever the pieces. A job never fails; what went wrong is kept,
// in bitshuf's words, for the page to say.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <emscripten/emscripten.h>

#include "lib/bitshuf/bitshuf.h"
#include "lib/bytesub/bytesub.h"
#include "lib/keys/keys.h"

namespace {

using keys::BlockSize;

constexpr std::size_t PieceSize = std::size_t{1} << 20;

enum JobProgram : int { ProgramBitshuf = 0, ProgramBytesub = 1 };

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
  std::unique_ptr<std::uint8_t[]> Output;        // enciphering bitshuf
  std::unique_ptr<std::uint32_t[]> Seeds;        // of the piece's bitshuf blocks
  std::unique_ptr<bitshuf::BlockShape[]> Shapes; // deciphering bitshuf
  const std::uint8_t* OutData = nullptr;
  std::size_t OutCount = 0;

  bool Stopped = false;                         // no further piece is taken
  std::uint32_t Blocks = 0;                     // bitshuf blocks written or read
  std::vector<bitshuf::DamageFinding> Findings; // once finished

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

// Deciphered and gathered in place, as the program does with a batch.
void DecipherBlocks(WebJob& job, std::size_t count) {
  // The unfinished block of the piece before goes back in front of this one.
  const std::size_t held = job.Decoder.PutBackHeld(job.Input.get());
  std::uint8_t* const start = job.Piece() - held;
  std::memmove(start, job.Input.get(), held);
  const std::size_t blocks = job.Decoder.CutBlocks(start, held + count, job.Seeds.get());
  for (std::size_t k = 0; k < blocks; ++k) {
    job.Shapes[k] = bitshuf::DecipherBlock(start + k * BlockSize, job.Seeds[k]);
  }
  job.Blocks += static_cast<std::uint32_t>(blocks);
  job.OutData = start;
  job.OutCount = bitshuf::GatherBlocks(job.Decoder, start, std::span(job.Seeds.get(), blocks),
                                       std::span(job.Shapes.get(), blocks));
}

// The page's names for the kinds of damage, which its own sentences go by.
const char* NameDamage(bitshuf::DamageKind kind) {
  switch (kind) {
  case bitshuf::DamageKind::LostBlocks:
    return "lost-blocks";
  case bitshuf::DamageKind::IrregularBlock:
    return "irregular-block";
  case bitshuf::DamageKind::CutInsideBlock:
    return "cut-inside-block";
  case bitshuf::DamageKind::CountClosedEnd:
    return "count-closed-end";
  case bitshuf::DamageKind::JoinedStreams:
    return "joined-streams";
  }
  return "";
}

const bitshuf::DamageFinding* FindingAt(const WebJob* job, std::size_t index) {
  return index < job->Findings.size() ? &job->Findings[index] : nullptr;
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
  if (job->Program == ProgramBitshuf && job->Deciphering) {
    // The held bytes and a piece: at most one block more than a piece holds.
    const std::size_t blocks = PieceSize / BlockSize + 1;
    job->Seeds.reset(new (std::nothrow) std::uint32_t[blocks]);
    job->Shapes.reset(new (std::nothrow) bitshuf::BlockShape[blocks]);
    if (!job->Seeds || !job->Shapes) {
      return nullptr;
    }
  } else if (job->Program == ProgramBitshuf) {
    const std::size_t blocks = bitshuf::MaxBlocksFor(PieceSize);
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

// After the last piece, the whole file read: the closing block when
// enciphering with bitshuf (then at JobOutput), and what only the end can
// tell.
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
  job->Findings = bitshuf::DescribeDamage(job->Decoder, true);
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t* JobOutput(const WebJob* job) { return job->OutData; }
EMSCRIPTEN_KEEPALIVE std::size_t JobOutputSize(const WebJob* job) { return job->OutCount; }

// What deciphering bitshuf found wrong, after FinishJob, in the order and
// the words of `bitshuf /d` ("blocks 5 to 9 hold no balance byte: their
// data is lost"), each with its kind and whether it is a warning.
EMSCRIPTEN_KEEPALIVE std::size_t JobFindingCount(const WebJob* job) { return job->Findings.size(); }
EMSCRIPTEN_KEEPALIVE const char* JobFindingKind(const WebJob* job, std::size_t index) {
  const bitshuf::DamageFinding* finding = FindingAt(job, index);
  return finding != nullptr ? NameDamage(finding->Kind) : "";
}
EMSCRIPTEN_KEEPALIVE const char* JobFindingText(const WebJob* job, std::size_t index) {
  const bitshuf::DamageFinding* finding = FindingAt(job, index);
  return finding != nullptr ? finding->Text.c_str() : "";
}
EMSCRIPTEN_KEEPALIVE int JobFindingWarns(const WebJob* job, std::size_t index) {
  const bitshuf::DamageFinding* finding = FindingAt(job, index);
  return finding != nullptr && finding->Warns ? 1 : 0;
}
// The bytes of the unfinished block that the input ended in, which give no
// output.
EMSCRIPTEN_KEEPALIVE std::size_t JobLeftOver(const WebJob* job) {
  return job->Stopped && job->Deciphering ? job->Decoder.CountHeld() : 0;
}
EMSCRIPTEN_KEEPALIVE std::size_t JobBlockSize() { return BlockSize; }
EMSCRIPTEN_KEEPALIVE std::uint32_t JobBlocks(const WebJob* job) { return job->Blocks; }

EMSCRIPTEN_KEEPALIVE void DeleteJob(WebJob* job) { delete job; }

} // extern "C"
