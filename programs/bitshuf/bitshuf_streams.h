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

// What the decoder found wrong with a stream (DescribeDamage), as the
// program reports it.
std::vector<frame::InputFinding> ListDamageFindings(const StreamDecoder& decoder, bool ended);

void BlockEncodeStream(frame::StreamContext& context, keys::KeyStream& keyStream,
                       frame::WorkerPool& pool);
void BlockDecodeStream(frame::StreamContext& context, keys::KeyStream& keyStream,
                       frame::WorkerPool& pool);

frame::FilterProgram MakeBitshufProgram();

} // namespace bitshuf
