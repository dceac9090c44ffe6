// Picks the build of the spectral kernels for the active instruction set.
#include "engine/cpu/spectral_kernels.h"

#include "engine/cpu/instruction_set.h"

namespace quenza {

namespace portable {
extern const SpectralKernels kSpectralKernels;
}
#ifdef QUENZA_KERNELS_AVX2
namespace avx2 {
extern const SpectralKernels kSpectralKernels;
}
#endif

const SpectralKernels& spectralKernels()
{
#ifdef QUENZA_KERNELS_AVX2
    if (activeInstructionSet() == InstructionSet::Avx2)
        return avx2::kSpectralKernels;
#endif
    return portable::kSpectralKernels;
}

} // namespace quenza
