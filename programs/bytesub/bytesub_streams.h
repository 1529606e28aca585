// The two stream loops of bytesub, as stages of the ordered pipeline.
//
// Enciphering runs on every core. Write T_n for the table before plain byte
// b_n and j_n for its draw: enciphering exchanges the entries at b_n and
// j_n, so T_{n+1} = T_n o (b_n j_n) and the cipher byte is T_n(b_n). The
// tables depend on the plain bytes and the draws only, so a chunk of the
// stream can be enciphered from the identity table with its own draws,
// giving relative bytes r_n and the chunk's final table P. With S the real
// table at the chunk's start, c_n = S(r_n), and the next chunk starts from
// S o P: 256 lookups per chunk in order, and one lookup per byte.
//
// Deciphering cannot be split so: each plain byte needs the table that all
// earlier plain bytes made. It runs as one stage in stream order, beside
// the reads and writes.
#pragma once

#include "frame/program_driver.h"
#include "frame/standard_streams.h"
#include "frame/worker_pool.h"
#include "lib/keys/keys.h"

namespace bytesub {

void SubstEncodeStream(frame::StreamContext& context, keys::KeyStream& keyStream,
                       frame::WorkerPool& pool);
void SubstDecodeStream(frame::StreamContext& context, keys::KeyStream& keyStream,
                       frame::WorkerPool& pool);

frame::FilterProgram MakeBytesubProgram();

} // namespace bytesub
