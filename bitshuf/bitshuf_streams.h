// The stream loops of bitshuf: stages of the ordered pipeline. Block k
// (from 0) takes draws 4096 k + 1 to 4096 (k + 1) whatever the data, so each
// block's generator state is known when it is cut, and the workers permute
// blocks in any order.
#pragma once

#include "key_stream.h"
#include "program_driver.h"
#include "standard_streams.h"
#include "worker_pool.h"

namespace bitshuf {

// The failures bitshuf names.
inline constexpr filter::CipherFailure TruncatedBlockFailure{"input ends inside a 512-byte block",
                                                             ""};
inline constexpr filter::CipherFailure UndecipherableBlockFailure{"input cannot be deciphered",
                                                                  "a block holds no balance byte"};

void BlockEncodeStream(filter::StreamContext& context, filter::KeyStream& keyStream,
                       filter::WorkerPool& pool);
void BlockDecodeStream(filter::StreamContext& context, filter::KeyStream& keyStream,
                       filter::WorkerPool& pool);

filter::FilterProgram MakeBitshufProgram();

} // namespace bitshuf
