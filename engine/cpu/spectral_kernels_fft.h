// The spectral kernels' transforms: in-place passes of radix 8, 4, 2 and any
// other radix over eight sequences at once, and the order in which a transform
// takes them. Part of the kernels' body (spectral_kernels_body.h).
#pragma once

#ifndef QUENZA_KERNEL_NAMESPACE
#error "included by a kernel unit that names its instruction set (spectral_kernels_*.cpp)"
#endif

#include "engine/cpu/spectral_kernels_lanes.h"

namespace quenza::QUENZA_KERNEL_NAMESPACE {

namespace {

// The transforms work in place, by decimation in frequency: a pass of radix r on
// a block of length L = r·m combines the elements p, p + m, …, p + (r−1)·m by an
// r-point transform and multiplies result u by e^(−2πi·p·u/L); the r sub-blocks
// of length m are then transformed the same way. The spectrum comes out in
// digit-reversed order (LaneFftView::frequency), which costs nothing here: the
// column step multiplies element by element with factors laid out in that same
// order, and the row steps read and write it through the order's table. The
// backward transform undoes the passes in reverse order, each by its conjugate
// transpose, and so takes the spectrum in that order and gives the signal back
// in natural order, multiplied by n.

template <bool Inverse>
__attribute__((always_inline)) inline void radix4Block(const LaneStage& st, Lanes* re, Lanes* im,
                                                  int m)
{
    for (int p = 0; p < m; ++p) {
        const float* wr = st.twiddleRe + 4 * p;
        const float* wi = st.twiddleIm + 4 * p;
        Lanes* x0r = re + p;
        Lanes* x0i = im + p;
        Lanes* x1r = x0r + m;
        Lanes* x1i = x0i + m;
        Lanes* x2r = x1r + m;
        Lanes* x2i = x1i + m;
        Lanes* x3r = x2r + m;
        Lanes* x3i = x2i + m;
        Lanes a0r = *x0r, a0i = *x0i, a1r = *x1r, a1i = *x1i;
        Lanes a2r = *x2r, a2i = *x2i, a3r = *x3r, a3i = *x3i;
        if (Inverse && p != 0) {
            rotate(a1r, a1i, wr[1], -wi[1]);
            rotate(a2r, a2i, wr[2], -wi[2]);
            rotate(a3r, a3i, wr[3], -wi[3]);
        }
        const Lanes t0r = a0r + a2r, t0i = a0i + a2i;
        const Lanes t1r = a0r - a2r, t1i = a0i - a2i;
        const Lanes t2r = a1r + a3r, t2i = a1i + a3i;
        const Lanes dr = a1r - a3r, di = a1i - a3i;
        // (a1 − a3) times −i forward, +i backward.
        const Lanes t3r = Inverse ? -di : di;
        const Lanes t3i = Inverse ? dr : -dr;
        Lanes c1r = t1r + t3r, c1i = t1i + t3i;
        Lanes c2r = t0r - t2r, c2i = t0i - t2i;
        Lanes c3r = t1r - t3r, c3i = t1i - t3i;
        if (!Inverse && p != 0) {
            rotate(c1r, c1i, wr[1], wi[1]);
            rotate(c2r, c2i, wr[2], wi[2]);
            rotate(c3r, c3i, wr[3], wi[3]);
        }
        *x0r = t0r + t2r;
        *x0i = t0i + t2i;
        *x1r = c1r;
        *x1i = c1i;
        *x2r = c2r;
        *x2i = c2i;
        *x3r = c3r;
        *x3i = c3i;
    }
}

// (x + i·y) times −i forward, +i backward.
template <bool Inverse>
__attribute__((always_inline)) inline void quarterTurn(Lanes& re, Lanes& im)
{
    const Lanes r = Inverse ? -im : im;
    im = Inverse ? re : -re;
    re = r;
}

// The 4-point transform of (a0, a1, a2, a3), written over them. With a1Scale,
// a1 is given without its factor a1Scale, which is fused into the sums with a3.
template <bool Inverse>
__attribute__((always_inline)) inline void fourPoint(Lanes& a0r, Lanes& a0i, Lanes& a1r,
                                                     Lanes& a1i, Lanes& a2r, Lanes& a2i,
                                                     Lanes& a3r, Lanes& a3i,
                                                     const Lanes* a1Scale = nullptr)
{
    const Lanes t0r = a0r + a2r, t0i = a0i + a2i;
    const Lanes t1r = a0r - a2r, t1i = a0i - a2i;
    const Lanes t2r = a1Scale ? mulAdd(a1r, *a1Scale, a3r) : a1r + a3r;
    const Lanes t2i = a1Scale ? mulAdd(a1i, *a1Scale, a3i) : a1i + a3i;
    Lanes t3r = a1Scale ? mulSub(a1r, *a1Scale, a3r) : a1r - a3r;
    Lanes t3i = a1Scale ? mulSub(a1i, *a1Scale, a3i) : a1i - a3i;
    quarterTurn<Inverse>(t3r, t3i);
    a0r = t0r + t2r;
    a0i = t0i + t2i;
    a1r = t1r + t3r;
    a1i = t1i + t3i;
    a2r = t0r - t2r;
    a2i = t0i - t2i;
    a3r = t1r - t3r;
    a3i = t1i - t3i;
}

// Radix 8: the sums and the differences of the two halves, the differences
// turned by the eighth roots of unity, then a 4-point transform of each, which
// gives results 0, 2, 4, 6 and 1, 3, 5, 7. Written out with named values so that
// the sixteen vectors of a butterfly stay in registers as far as they can.
template <bool Inverse>
__attribute__((always_inline)) inline void radix8Block(const LaneStage& st, Lanes* re, Lanes* im,
                                                  int m)
{
    const float h = 0.70710678118654752f; // 1/√2
    for (int p = 0; p < m; ++p) {
        const float* wr = st.twiddleRe + 8 * p;
        const float* wi = st.twiddleIm + 8 * p;
        const bool turn = p != 0;
        Lanes br[4], bi[4], cr[4], ci[4];
#pragma GCC unroll 4
        for (int t = 0; t < 4; ++t) {
            Lanes xr = re[p + t * m], xi = im[p + t * m];
            Lanes yr = re[p + (t + 4) * m], yi = im[p + (t + 4) * m];
            if (Inverse && turn) {
                if (t != 0)
                    rotate(xr, xi, wr[t], -wi[t]);
                rotate(yr, yi, wr[t + 4], -wi[t + 4]);
            }
            br[t] = xr + yr;
            bi[t] = xi + yi;
            cr[t] = xr - yr;
            ci[t] = xi - yi;
        }
        // c1 · e^(∓πi/4), c2 · ∓i, c3 · e^(∓3πi/4). Backward, c1's factor 1/√2 is
        // fused into the 4-point transform's sums below.
        {
            const Lanes xr = cr[1], xi = ci[1];
            cr[1] = Inverse ? xr - xi : (xr + xi) * h;
            ci[1] = Inverse ? xr + xi : (xi - xr) * h;
            quarterTurn<Inverse>(cr[2], ci[2]);
            const Lanes yr = cr[3], yi = ci[3];
            cr[3] = (Inverse ? -(yr + yi) : yi - yr) * h;
            ci[3] = (Inverse ? yr - yi : -(yr + yi)) * h;
        }
        fourPoint<Inverse>(br[0], bi[0], br[1], bi[1], br[2], bi[2], br[3], bi[3]);
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u) {
            if (!Inverse && turn && u != 0)
                rotate(br[u], bi[u], wr[2 * u], wi[2 * u]);
            re[p + 2 * u * m] = br[u];
            im[p + 2 * u * m] = bi[u];
        }
        const Lanes scale = splat(h);
        fourPoint<Inverse>(cr[0], ci[0], cr[1], ci[1], cr[2], ci[2], cr[3], ci[3],
                           Inverse ? &scale : nullptr);
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u) {
            if (!Inverse && turn)
                rotate(cr[u], ci[u], wr[2 * u + 1], wi[2 * u + 1]);
            re[p + (2 * u + 1) * m] = cr[u];
            im[p + (2 * u + 1) * m] = ci[u];
        }
    }
}

template <bool Inverse>
__attribute__((always_inline)) inline void radix2Block(const LaneStage& st, Lanes* re, Lanes* im,
                                                  int m)
{
    for (int p = 0; p < m; ++p) {
        const float wr = st.twiddleRe[2 * p + 1], wi = st.twiddleIm[2 * p + 1];
        Lanes a0r = re[p], a0i = im[p], a1r = re[p + m], a1i = im[p + m];
        if (Inverse && p != 0)
            rotate(a1r, a1i, wr, -wi);
        Lanes c1r = a0r - a1r, c1i = a0i - a1i;
        if (!Inverse && p != 0)
            rotate(c1r, c1i, wr, wi);
        re[p] = a0r + a1r;
        im[p] = a0i + a1i;
        re[p + m] = c1r;
        im[p + m] = c1i;
    }
}

// Any radix, by the definition of the r-point transform. `work` holds r lane
// groups of real and r of imaginary parts.
template <bool Inverse>
void genericBlock(const LaneStage& st, Lanes* re, Lanes* im, Lanes* work)
{
    const int r = st.radix;
    const int m = st.span;
    const float sign = Inverse ? -1.0f : 1.0f;
    Lanes* ar = work;
    Lanes* ai = work + r;
    for (int p = 0; p < m; ++p) {
        for (int t = 0; t < r; ++t) {
            ar[t] = re[p + t * m];
            ai[t] = im[p + t * m];
            if (Inverse)
                rotate(ar[t], ai[t], st.twiddleRe[p * r + t], -st.twiddleIm[p * r + t]);
        }
        for (int u = 0; u < r; ++u) {
            Lanes sr = ar[0], si = ai[0];
            int root = 0;
            for (int t = 1; t < r; ++t) {
                root += u;
                if (root >= r)
                    root -= r;
                const float cr = st.rootRe[root], ci = sign * st.rootIm[root];
                sr += mulSub(ar[t], splat(cr), ai[t] * ci);
                si += mulAdd(ar[t], splat(ci), ai[t] * cr);
            }
            if (!Inverse)
                rotate(sr, si, st.twiddleRe[p * r + u], st.twiddleIm[p * r + u]);
            re[p + u * m] = sr;
            im[p + u * m] = si;
        }
    }
}

// One pass over every block of `length` lane groups (a multiple of the pass's
// block length).
template <bool Inverse>
void passOverBlocks(const LaneStage& st, Lanes* re, Lanes* im, int length, Lanes* work)
{
    // The block functions are inlined into these loops, and the last passes,
    // whose blocks are a single butterfly (span 1, no twiddles), get loops of
    // their own.
    const int m = st.span;
    const int block = m * st.radix;
    switch (st.radix) {
    case 8:
        for (int b = 0; b < length; b += block)
            radix8Block<Inverse>(st, re + b, im + b, m);
        break;
    case 4:
        if (m == 1) {
            for (int b = 0; b < length; b += 4)
                radix4Block<Inverse>(st, re + b, im + b, 1);
        } else {
            for (int b = 0; b < length; b += block)
                radix4Block<Inverse>(st, re + b, im + b, m);
        }
        break;
    case 2:
        if (m == 1) {
            for (int b = 0; b < length; b += 2)
                radix2Block<Inverse>(st, re + b, im + b, 1);
        } else {
            for (int b = 0; b < length; b += block)
                radix2Block<Inverse>(st, re + b, im + b, m);
        }
        break;
    default:
        for (int b = 0; b < length; b += block)
            genericBlock<Inverse>(st, re + b, im + b, work);
    }
}

// Blocks of up to this many lane groups (16 KiB of real and imaginary parts)
// take all their remaining passes one after the other while they stay in the
// first-level cache; larger ones are split after their pass, depth first.
constexpr int kCachedBlock = 256;

template <bool Inverse>
void transformBlock(const LaneFftView& plan, int stage, Lanes* re, Lanes* im, int length,
                    Lanes* work)
{
    if (stage == plan.stageCount)
        return;
    if (length <= kCachedBlock) {
        if (Inverse) {
            for (int i = plan.stageCount - 1; i >= stage; --i)
                passOverBlocks<true>(plan.stages[i], re, im, length, work);
        } else {
            for (int i = stage; i < plan.stageCount; ++i)
                passOverBlocks<false>(plan.stages[i], re, im, length, work);
        }
        return;
    }
    const LaneStage& st = plan.stages[stage];
    if (!Inverse)
        passOverBlocks<false>(st, re, im, length, work);
    for (int u = 0; u < st.radix; ++u)
        transformBlock<Inverse>(plan, stage + 1, re + u * st.span, im + u * st.span, st.span,
                                work);
    if (Inverse)
        passOverBlocks<true>(st, re, im, length, work);
}

// Forward: natural order in, transform order out. Backward: the reverse.
// `work`: 2 · (largest radix) lane groups.
template <bool Inverse>
void transformLanes(const LaneFftView& plan, Lanes* re, Lanes* im, Lanes* work)
{
    transformBlock<Inverse>(plan, 0, re, im, plan.n, work);
}

// The arrays a kernel works in: real and imaginary parts of n lane groups, the
// generic passes' work space, then floats for the caller. They are spaced so
// that they are not a multiple of 4 KiB apart: with arrays that are, nearly every
// load would seem to the processor to depend on a store to the other array at
// the same low address bits, and the passes would run at half speed.
struct WorkArrays {
    Lanes* re;
    Lanes* im;
    Lanes* work;
    float* rest;
};

WorkArrays workArrays(const LaneFftView& plan, float* scratch)
{
    Lanes* base = reinterpret_cast<Lanes*>(scratch);
    const size_t step = size_t(plan.n) + kArrayGap;
    return {base, base + step, base + 2 * step, reinterpret_cast<float*>(base + 4 * step)};
}

} // namespace

} // namespace quenza::QUENZA_KERNEL_NAMESPACE
