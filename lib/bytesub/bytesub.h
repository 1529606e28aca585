// The bytesub format in memory: the substitution tables a key builds, and
// enciphering and deciphering bytes with them. The one header that the rest
// of the house includes.
#pragma once

#include "subst_cipher.h"
#include "subst_kernels.h"
