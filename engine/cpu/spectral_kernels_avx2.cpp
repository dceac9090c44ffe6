// The spectral kernels built for processors with AVX2 and FMA (compiled with
// those instructions enabled; only called after the processor reports both).
#define QUENZA_KERNEL_NAMESPACE avx2
#include "engine/cpu/spectral_kernels_body.h"
