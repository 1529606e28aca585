// The two stream loops of bitshuf, over the frame's InStream and OutStream.
#pragma once

#include "key_stream.h"
#include "stream_frame.h"

namespace bitshuf {

// Enciphers all of standard input into 512-byte blocks.
void BlockEncodeStream(filter::KeyStream& keyStream);

// Deciphers standard input block by block.
void BlockDecodeStream(filter::KeyStream& keyStream);

filter::FilterProgram MakeBitshufProgram();

} // namespace bitshuf
