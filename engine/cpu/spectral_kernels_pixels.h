// The spectral kernels' per-pixel rows: the thresholded gradients of a row and,
// in the same sweep, their divergence. Part of the kernels' body
// (spectral_kernels_body.h).
#pragma once

#ifndef QUENZA_KERNEL_NAMESPACE
#error "included by a kernel unit that names its instruction set (spectral_kernels_*.cpp)"
#endif

#include "engine/cpu/spectral_kernels_lanes.h"

namespace quenza::QUENZA_KERNEL_NAMESPACE {

namespace {

// The threshold step. Its sums must round exactly as written, one operation at
// a time: a multiply-add fused here would change some decisions (the units are
// built without contraction; SolverThreshold tests catch a build that fuses).
//
// Forward differences of one row to the right and downwards (a and b are that
// row and the next one, wrapping to row 0; the last column wraps to column 0),
// set to zero in every channel at once where the energy summed over the
// channels is below the threshold. Equality keeps the gradient: the comparison
// is strict. The energy adds h², then v², channel after channel, in single
// precision, so each decision is the one a pixel-by-pixel scan would make. A
// grey channel standing for three equal ones adds its two terms three times
// over in that same order: rounding makes that differ from three times h² + v²
// (and from comparing h² + v² with a third of the threshold).
template <int CH, bool Grey>
constexpr int kEnergyRounds = Grey ? 3 : 1;

// Pixel x of a row with its right neighbour x1, all channels at once.
template <int CH, bool Grey>
inline void gradientPixel(const float* const* a, const float* const* b, int x, int x1,
                          float threshold, float* h, float* v)
{
    float dh[CH], dv[CH];
    for (int k = 0; k < CH; ++k) {
        const float c = a[k][x];
        dh[k] = a[k][x1] - c;
        dv[k] = b[k][x] - c;
    }
    float energy = dh[0] * dh[0];
    for (int round = 0; round < kEnergyRounds<CH, Grey>; ++round) {
        for (int k = 0; k < CH; ++k) {
            if (round != 0 || k != 0)
                energy += dh[k] * dh[k];
            energy += dv[k] * dv[k];
        }
    }
    const bool drop = energy < threshold;
    for (int k = 0; k < CH; ++k) {
        h[k] = drop ? 0.0f : dh[k];
        v[k] = drop ? 0.0f : dv[k];
    }
}

// The same for the eight pixels x … x + 7 (their right neighbours all inside
// the row), lane by lane with the same operations.
template <int CH, bool Grey>
__attribute__((always_inline)) inline void gradientLanes(const float* const* a,
                                                         const float* const* b, int x,
                                                         float threshold, Lanes* h, Lanes* v)
{
    Lanes dh[CH], dv[CH];
    for (int k = 0; k < CH; ++k) {
        const Lanes c = load(a[k] + x);
        dh[k] = load(a[k] + x + 1) - c;
        dv[k] = load(b[k] + x) - c;
    }
    // From the first square on: 0 + h0² is h0², a square being +0 or more (or NaN).
    Lanes energy = dh[0] * dh[0];
    for (int round = 0; round < kEnergyRounds<CH, Grey>; ++round) {
        for (int k = 0; k < CH; ++k) {
            if (round != 0 || k != 0)
                energy += dh[k] * dh[k];
            energy += dv[k] * dv[k];
        }
    }
    const auto drop = energy < splat(threshold);
    for (int k = 0; k < CH; ++k) {
        h[k] = drop ? Lanes{} : dh[k];
        v[k] = drop ? Lanes{} : dv[k];
    }
}

// One row: the thresholded gradients (h into `h` if it is given), their
// divergence g[x] = (h[x−1] − h[x]) + (vAbove[x] − v[x]), wrapping at x = 0, and
// v written over vAbove, where the next row finds it. The gradients are never
// stored as rows of their own.
template <int CH, bool Grey>
void thresholdRow(const float* const* rowsA, const float* const* rowsB, int cols,
                  float threshold, float* const* rowsAbove, float* const* rowsG,
                  float* const* rowsH)
{
    // The row pointers in locals: the vector stores may alias anything, and the
    // pointers would otherwise be read again after each of them.
    const float* a[CH];
    const float* b[CH];
    float* vAbove[CH];
    float* g[CH];
    float* h[CH];
    for (int k = 0; k < CH; ++k) {
        a[k] = rowsA[k];
        b[k] = rowsB[k];
        vAbove[k] = rowsAbove[k];
        g[k] = rowsG[k];
        h[k] = rowsH ? rowsH[k] : nullptr;
    }
    const bool keepH = rowsH != nullptr;
    // The last pixel first: g[0] needs its h, and its v may replace vAbove only
    // once g[cols − 1] has read the old one.
    float hLast[CH], vLast[CH];
    gradientPixel<CH, Grey>(a, b, cols - 1, 0, threshold, hLast, vLast);
    // The h of the eight pixels before, in lane 7 the one just before x.
    Lanes hBeforeLanes[CH];
    for (int k = 0; k < CH; ++k)
        hBeforeLanes[k] = splat(hLast[k]);
    int x = 0;
    for (; x + kLanes < cols; x += kLanes) {
        Lanes hx[CH], vx[CH];
        gradientLanes<CH, Grey>(a, b, x, threshold, hx, vx);
        for (int k = 0; k < CH; ++k) {
            const Lanes left = __builtin_shufflevector(hBeforeLanes[k], hx[k], 7, 8, 9, 10, 11,
                                                       12, 13, 14);
            const Lanes above = load(vAbove[k] + x);
            store(g[k] + x, (left - hx[k]) + (above - vx[k]));
            store(vAbove[k] + x, vx[k]);
            if (keepH)
                store(h[k] + x, hx[k]);
            hBeforeLanes[k] = hx[k];
        }
    }
    float hBefore[CH]; // h of the pixel before x
    for (int k = 0; k < CH; ++k)
        hBefore[k] = hBeforeLanes[k][kLanes - 1];
    for (; x < cols; ++x) {
        float hx[CH], vx[CH];
        if (x == cols - 1) {
            for (int k = 0; k < CH; ++k) {
                hx[k] = hLast[k];
                vx[k] = vLast[k];
            }
        } else {
            gradientPixel<CH, Grey>(a, b, x, x + 1, threshold, hx, vx);
        }
        for (int k = 0; k < CH; ++k) {
            g[k][x] = (hBefore[k] - hx[k]) + (vAbove[k][x] - vx[k]);
            vAbove[k][x] = vx[k];
            if (keepH)
                h[k][x] = hx[k];
            hBefore[k] = hx[k];
        }
    }
}

void thresholdRow3(const float* const* a, const float* const* b, int cols, float threshold,
                   float* const* vAbove, float* const* g, float* const* h)
{
    thresholdRow<3, false>(a, b, cols, threshold, vAbove, g, h);
}

void thresholdRow1(const float* const* a, const float* const* b, int cols, float threshold,
                   float* const* vAbove, float* const* g, float* const* h)
{
    thresholdRow<1, false>(a, b, cols, threshold, vAbove, g, h);
}

void thresholdRowGrey(const float* const* a, const float* const* b, int cols, float threshold,
                      float* const* vAbove, float* const* g, float* const* h)
{
    thresholdRow<1, true>(a, b, cols, threshold, vAbove, g, h);
}

} // namespace

} // namespace quenza::QUENZA_KERNEL_NAMESPACE
