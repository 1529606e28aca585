// The stream loops of bitshuf, over the frame's InStream and OutStream.
#pragma once

#include <optional>
#include <string_view>

#include "key_stream.h"
#include "stream_frame.h"

namespace bitshuf {

// Enciphers all of standard input into 512-byte blocks, on this thread.
void BlockEncodeStream(filter::KeyStream& keyStream);

// Deciphers standard input block by block, on this thread.
void BlockDecodeStream(filter::KeyStream& keyStream);

// The same two loops with `threadCount` workers permuting batches of blocks
// while this thread reads, cuts and writes. Block k (from 0) takes draws
// 4096 k + 1 to 4096 (k + 1) whatever the data, so each block's generator
// state is known before the blocks before it are permuted. The output is
// the same bytes, with the same failures, as the loops above.
void ParallelEncodeStream(filter::KeyStream& keyStream, unsigned threadCount);
void ParallelDecodeStream(filter::KeyStream& keyStream, unsigned threadCount);

// The single-threaded program.
filter::FilterProgram MakeBitshufProgram();

// The program with `threadCount` workers; 1 gives the single-threaded loops.
filter::FilterProgram MakeBitshufProgram(unsigned threadCount);

inline constexpr unsigned MaxThreadCount = 1024;

// BITSHUF_THREADS as a whole number from 1 to MaxThreadCount, or nothing.
std::optional<unsigned> ParseThreadCount(std::string_view text);

// The main routine: takes the worker count from BITSHUF_THREADS (by default
// the processors available), refusing a malformed one before anything is
// read, then runs the program.
int RunBitshuf(int argc, const char* const* argv);

} // namespace bitshuf
