// The spectral kernels for any processor: the compiler maps the eight lanes onto
// whatever vector registers the baseline instruction set has.
#define QUENZA_KERNEL_NAMESPACE portable
#include "engine/cpu/spectral_kernels_body.h"
