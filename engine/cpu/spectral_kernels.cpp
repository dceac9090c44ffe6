// Picks the build of the spectral kernels for this processor.
#include "engine/cpu/spectral_kernels.h"

#include <atomic>

namespace quenza {

namespace portable {
extern const SpectralKernels kSpectralKernels;
}
#ifdef QUENZA_AVX2_KERNELS
namespace avx2 {
extern const SpectralKernels kSpectralKernels;
}
#endif

namespace {

std::atomic<SpectralPath> g_path{SpectralPath::Automatic};

} // namespace

void setSpectralPath(SpectralPath path) { g_path.store(path, std::memory_order_relaxed); }

const SpectralKernels& spectralKernels()
{
#ifdef QUENZA_AVX2_KERNELS
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2 && g_path.load(std::memory_order_relaxed) == SpectralPath::Automatic)
        return avx2::kSpectralKernels;
#endif
    return portable::kSpectralKernels;
}

} // namespace quenza
