// The stream loops of bitshuf: stages of the ordered pipeline. Block k
// (from 0) takes draws 4096 k + 1 to 4096 (k + 1) whatever the data, so each
// block's generator state is known when it is cut, and the workers permute
// blocks in any order.
#pragma once

#include <vector>

#include "frame/program_driver.h"
#include "frame/standard_streams.h"
#include "frame/worker_pool.h"
#include "lib/bitshuf/bitshuf.h"
#include "lib/keys/keys.h"

namespace bitshuf {

// What the decoder found wrong with a stream, in the order the program says
// it: the lost blocks, the blocks out of place, then how the input ended,
// when it was read to its end (`ended`).
std::vector<frame::InputFinding> DescribeDamage(const StreamDecoder& decoder, bool ended);

void BlockEncodeStream(frame::StreamContext& context, keys::KeyStream& keyStream,
                       frame::WorkerPool& pool);
void BlockDecodeStream(frame::StreamContext& context, keys::KeyStream& keyStream,
                       frame::WorkerPool& pool);

frame::FilterProgram MakeBitshufProgram();

} // namespace bitshuf
