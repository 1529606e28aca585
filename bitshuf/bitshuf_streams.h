// The stream loops of bitshuf: stages of the ordered pipeline. Block k
// (from 0) takes draws 4096 k + 1 to 4096 (k + 1) whatever the data, so each
// block's generator state is known when it is cut, and the workers permute
// blocks in any order.
#pragma once

#include <vector>

#include "block_stream.h"
#include "key_stream.h"
#include "program_driver.h"
#include "standard_streams.h"
#include "worker_pool.h"

namespace bitshuf {

// What the decoder found wrong with a stream, in the order the program says
// it: the lost blocks, the blocks out of place, then how the input ended,
// when it was read to its end (`ended`).
std::vector<filter::InputFinding> DescribeDamage(const StreamDecoder& decoder, bool ended);

void BlockEncodeStream(filter::StreamContext& context, filter::KeyStream& keyStream,
                       filter::WorkerPool& pool);
void BlockDecodeStream(filter::StreamContext& context, filter::KeyStream& keyStream,
                       filter::WorkerPool& pool);

filter::FilterProgram MakeBitshufProgram();

} // namespace bitshuf
