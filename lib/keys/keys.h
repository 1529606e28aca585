// The key stream and the command tail: the generator every format draws
// from, its many-lane draws, the "/k" and "/d" rules, and the key settings
// of the build. The one header that the rest of the house includes.
#pragma once

#include "block_size.h"
#include "command_tail.h"
#include "cpu_features.h"
#include "key_lanes.h"
#include "key_stream.h"
#include "lib/keys/build_settings.h"
