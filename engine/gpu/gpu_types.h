// The small value types shared by the GPU kernels, the host phases and both
// device back-ends: complex values, four-float pixels and the launch geometry.
// They match CUDA's float2/float4 in size and alignment, so device buffers of
// either are interchangeable, but need no CUDA header.
#pragma once

#include <cstddef>

// Functions that nvcc compiles for the device and the host compiler for the
// emulated device carry this.
#if defined(__CUDACC__)
#define QUENZA_HD __host__ __device__
#else
#define QUENZA_HD
#endif

namespace quenza::gpu {

// A complex value (real in x, imaginary in y), the layout cuFFT and FFTW share.
struct alignas(8) Vec2 {
    float x, y;
};

// A pixel: colour channels 0, 1, 2 in x, y, z and the fourth channel in w.
struct alignas(16) Vec4 {
    float x, y, z, w;
};

// Grid and block of a launch, in threads; the emulated device walks exactly
// this shape, so a shape that misses pixels fails there as on a card.
struct LaunchShape {
    unsigned gridX, gridY;
    unsigned blockX, blockY;
};

// 16 × 16 blocks covering a w × h image (threads beyond it do nothing).
inline LaunchShape pixelShape(unsigned w, unsigned h)
{
    return {(w + 15) / 16, (h + 15) / 16, 16, 16};
}

// One block of `threads` threads in a row.
inline LaunchShape lineShape(unsigned threads) { return {1, 1, threads, 1}; }

} // namespace quenza::gpu
