// The spectral kernels' per-pixel rows: the thresholded gradients of a row and
// their divergence. Part of the kernels' body (spectral_kernels_body.h).
#pragma once

#ifndef QUENZA_KERNEL_NAMESPACE
#error "included by a kernel unit that names its instruction set (spectral_kernels_*.cpp)"
#endif

#include "engine/cpu/spectral_kernels.h"

namespace quenza::QUENZA_KERNEL_NAMESPACE {

namespace {

// The threshold step. Its sums must round exactly as written, one operation at
// a time: a multiply-add fused here would change some decisions (the units are
// built without contraction; SolverThreshold tests catch a build that fuses).

// Forward differences of one row to the right and downwards (a and b are that
// row and the next one, wrapping to row 0; the last column wraps to column 0),
// set to zero in every channel at once where the energy summed over the
// channels is below the threshold. Equality keeps the gradient: the comparison
// is strict. The energy adds h², then v², channel after channel, in single
// precision, so each decision is the one a pixel-by-pixel scan would make.
// Written out per channel count, with unaliased pointers, so that the compiler
// turns each loop into vector code.

// Pixel x of a row with its right neighbour x1, all channels at once.
inline void gradientPixel3(const float* __restrict a0, const float* __restrict a1,
                           const float* __restrict a2, const float* __restrict b0,
                           const float* __restrict b1, const float* __restrict b2, int x, int x1,
                           float threshold, float* __restrict h0, float* __restrict h1,
                           float* __restrict h2, float* __restrict v0, float* __restrict v1,
                           float* __restrict v2)
{
    const float c0 = a0[x], c1 = a1[x], c2 = a2[x];
    const float dh0 = a0[x1] - c0, dv0 = b0[x] - c0;
    const float dh1 = a1[x1] - c1, dv1 = b1[x] - c1;
    const float dh2 = a2[x1] - c2, dv2 = b2[x] - c2;
    float energy = 0.0f;
    energy += dh0 * dh0;
    energy += dv0 * dv0;
    energy += dh1 * dh1;
    energy += dv1 * dv1;
    energy += dh2 * dh2;
    energy += dv2 * dv2;
    const bool drop = energy < threshold;
    h0[x] = drop ? 0.0f : dh0;
    v0[x] = drop ? 0.0f : dv0;
    h1[x] = drop ? 0.0f : dh1;
    v1[x] = drop ? 0.0f : dv1;
    h2[x] = drop ? 0.0f : dh2;
    v2[x] = drop ? 0.0f : dv2;
}

void thresholdedGradients3(const float* __restrict a0, const float* __restrict a1,
                           const float* __restrict a2, const float* __restrict b0,
                           const float* __restrict b1, const float* __restrict b2, int cols,
                           float threshold, float* __restrict h0, float* __restrict h1,
                           float* __restrict h2, float* __restrict v0, float* __restrict v1,
                           float* __restrict v2)
{
    for (int x = 0; x < cols - 1; ++x)
        gradientPixel3(a0, a1, a2, b0, b1, b2, x, x + 1, threshold, h0, h1, h2, v0, v1, v2);
    gradientPixel3(a0, a1, a2, b0, b1, b2, cols - 1, 0, threshold, h0, h1, h2, v0, v1, v2);
}

// One channel; with `Grey` standing for three equal channels, its terms added
// three times in the order the three-channel step adds them. Rounding makes
// that sum differ from three times h² + v² (and from a threshold divided by
// three), so it is repeated term by term.
template <bool Grey>
inline void gradientPixel1(const float* __restrict a0, const float* __restrict b0, int x, int x1,
                           float threshold, float* __restrict h0, float* __restrict v0)
{
    const float c0 = a0[x];
    const float dh0 = a0[x1] - c0, dv0 = b0[x] - c0;
    float energy = 0.0f;
    energy += dh0 * dh0;
    energy += dv0 * dv0;
    if (Grey) {
        energy += dh0 * dh0;
        energy += dv0 * dv0;
        energy += dh0 * dh0;
        energy += dv0 * dv0;
    }
    const bool drop = energy < threshold;
    h0[x] = drop ? 0.0f : dh0;
    v0[x] = drop ? 0.0f : dv0;
}

void thresholdedGradients1(const float* __restrict a0, const float* __restrict b0, int cols,
                           float threshold, float* __restrict h0, float* __restrict v0)
{
    for (int x = 0; x < cols - 1; ++x)
        gradientPixel1<false>(a0, b0, x, x + 1, threshold, h0, v0);
    gradientPixel1<false>(a0, b0, cols - 1, 0, threshold, h0, v0);
}

void thresholdedGradientsGrey(const float* __restrict a0, const float* __restrict b0, int cols,
                              float threshold, float* __restrict h0, float* __restrict v0)
{
    for (int x = 0; x < cols - 1; ++x)
        gradientPixel1<true>(a0, b0, x, x + 1, threshold, h0, v0);
    gradientPixel1<true>(a0, b0, cols - 1, 0, threshold, h0, v0);
}

// The divergence of one row from the thresholded gradients of that row (h, v) and
// of the row above (vAbove): (h[x−1] − h[x]) + (vAbove[x] − v[x]), wrapping at x = 0.
void divergenceRow(const float* __restrict h, const float* __restrict v,
                   const float* __restrict vAbove, int cols, float* __restrict g)
{
    g[0] = (h[cols - 1] - h[0]) + (vAbove[0] - v[0]);
    for (int x = 1; x < cols; ++x)
        g[x] = (h[x - 1] - h[x]) + (vAbove[x] - v[x]);
}

} // namespace

} // namespace quenza::QUENZA_KERNEL_NAMESPACE
