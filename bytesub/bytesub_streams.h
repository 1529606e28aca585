// The two stream loops of bytesub, over the frame's InStream and OutStream.
#pragma once

#include "key_stream.h"
#include "stream_frame.h"

namespace bytesub {

void SubstEncodeStream(filter::KeyStream& keyStream);
void SubstDecodeStream(filter::KeyStream& keyStream);

filter::FilterProgram MakeBytesubProgram();

} // namespace bytesub
