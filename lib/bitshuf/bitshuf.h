// The bitshuf format in memory: the balanced blocks, the stream of them in
// both directions with a verdict on each block, and the per-bit trace that a
// key search uses. The one header that the rest of the house includes; the
// kernels behind it stay private.
#pragma once

#include "block_balance.h"
#include "block_check.h"
#include "block_encoder.h"
#include "block_permutation.h"
#include "block_stream.h"
#include "block_trace.h"
