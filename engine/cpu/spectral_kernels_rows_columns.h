// The spectral kernels' row and column steps: sixteen real rows to their half
// spectra in blocks of eight columns and back, and the column transforms of a
// block with the quadratic step between them. Part of the kernels' body
// (spectral_kernels_body.h).
#pragma once

#ifndef QUENZA_KERNEL_NAMESPACE
#error "included by a kernel unit that names its instruction set (spectral_kernels_*.cpp)"
#endif

#include "engine/cpu/spectral_kernels_fft.h"

namespace quenza::QUENZA_KERNEL_NAMESPACE {

namespace {

// Lanes l of (re, im) at x … x + 7 from rows[l] and rows[8 + l]: sixteen rows
// turned into eight complex sequences, one per lane. Beyond `width` the rows
// are not read and the lanes are zero.
__attribute__((always_inline)) inline void rowsToLanes(const float* const* rows, int x, int width, Lanes* re, Lanes* im)
{
    if (x + kLanes <= width) {
        for (int l = 0; l < kLanes; ++l) {
            re[l] = load(rows[l] + x);
            im[l] = load(rows[kLanes + l] + x);
        }
    } else {
        for (int l = 0; l < kLanes; ++l) {
            re[l] = Lanes{};
            im[l] = Lanes{};
            for (int j = 0; x + j < width; ++j) {
                re[l][j] = rows[l][x + j];
                im[l][j] = rows[kLanes + l][x + j];
            }
        }
    }
    transpose8(re);
    transpose8(im);
}

// The way back: rows[l] and rows[8 + l] at x … x + 7 (only below `width`) from
// lanes l of (re, im).
__attribute__((always_inline)) inline void lanesToRows(Lanes* re, Lanes* im, int x, int width, float* const* rows)
{
    transpose8(re);
    transpose8(im);
    if (x + kLanes <= width) {
        for (int l = 0; l < kLanes; ++l) {
            store(rows[l] + x, re[l]);
            store(rows[kLanes + l] + x, im[l]);
        }
    } else {
        for (int l = 0; l < kLanes; ++l) {
            for (int j = 0; x + j < width; ++j) {
                rows[l][x + j] = re[l][j];
                rows[kLanes + l][x + j] = im[l][j];
            }
        }
    }
}

// Rows of a group of `count` rows, completed to sixteen with `spare` (a row of
// zeros to read, or a row to write and forget).
template <class Row>
void completeRows(Row const* given, int count, Row spare, Row* rows)
{
    for (int r = 0; r < 2 * kLanes; ++r)
        rows[r] = r < count ? given[r] : spare;
}

// Spectra are stored in blocks of eight columns: within a block, row r's eight
// values are the 32 bytes at r·8, so a group of rows writes whole cache lines and
// the column kernels find their eight columns already lane-interleaved.

// Lane groups j of (re, im) ← lanes l of the sixteen rows' eight values at a
// block: the first eight rows in `re`, the next eight in `im`, zero beyond
// `count` rows.
__attribute__((always_inline)) inline void blockToLanes(const float* block, int count,
                                                        Lanes* first, Lanes* second)
{
    for (int l = 0; l < kLanes; ++l) {
        first[l] = l < count ? load(block + l * kLanes) : Lanes{};
        second[l] = kLanes + l < count ? load(block + (kLanes + l) * kLanes) : Lanes{};
    }
    transpose8(first);
    transpose8(second);
}

// The way back; rows from `count` on are not written.
__attribute__((always_inline)) inline void lanesToBlock(Lanes* first, Lanes* second, int count,
                                                        float* block)
{
    transpose8(first);
    transpose8(second);
    for (int l = 0; l < kLanes; ++l) {
        if (l < count)
            store(block + l * kLanes, first[l]);
        if (kLanes + l < count)
            store(block + (kLanes + l) * kLanes, second[l]);
    }
}

void forwardRows(const LaneFftView& plan, int count, const float* const* given, float* re,
                 float* im, size_t blockStride, int blocks, float* scratch)
{
    const int n = plan.n;
    const WorkArrays work = workArrays(plan, scratch);
    Lanes* zr = work.re;
    Lanes* zi = work.im;
    float* spare = work.rest; // read in place of the rows a short group lacks
    if (count < 2 * kLanes) {
        for (int x = 0; x < n; ++x)
            spare[x] = 0.0f;
    }
    const float* rows[2 * kLanes];
    completeRows(given, count, static_cast<const float*>(spare), rows);
    int x = 0;
    for (; x + kLanes <= n; x += kLanes)
        rowsToLanes(rows, x, n, zr + x, zi + x);
    if (x < n) {
        Lanes tr[kLanes], ti[kLanes];
        rowsToLanes(rows, x, n, tr, ti);
        for (int j = 0; x + j < n; ++j) {
            zr[x + j] = tr[j];
            zi[x + j] = ti[j];
        }
    }
    transformLanes<false>(plan, zr, zi, work.work);

    // Rows a (real parts) and b (imaginary parts) from z = a + i·b:
    // A[k] = (Z[k] + conj Z[n−k]) / 2,  B[k] = (Z[k] − conj Z[n−k]) / 2i.
    // Written eight k at a time; zero from k = n/2 + 1 on.
    const int half = n / 2 + 1;
    for (int block = 0; block < blocks; ++block) {
        const int k0 = block * kLanes;
        Lanes ar[kLanes], ai[kLanes], br[kLanes], bi[kLanes];
        for (int j = 0; j < kLanes; ++j) {
            const int k = k0 + j;
            if (k >= half) {
                ar[j] = ai[j] = br[j] = bi[j] = Lanes{};
                continue;
            }
            const int at = plan.position[k];
            const int mirror = plan.position[k == 0 ? 0 : n - k];
            ar[j] = (zr[at] + zr[mirror]) * 0.5f;
            ai[j] = (zi[at] - zi[mirror]) * 0.5f;
            br[j] = (zi[at] + zi[mirror]) * 0.5f;
            bi[j] = (zr[mirror] - zr[at]) * 0.5f;
        }
        lanesToBlock(ar, br, count, re + size_t(block) * blockStride);
        lanesToBlock(ai, bi, count, im + size_t(block) * blockStride);
    }
}

void backwardRows(const LaneFftView& plan, int count, const float* re, const float* im,
                  size_t blockStride, float* const* given, float* scratch)
{
    const int n = plan.n;
    const WorkArrays work = workArrays(plan, scratch);
    Lanes* zr = work.re;
    Lanes* zi = work.im;
    const int half = n / 2 + 1;
    for (int k0 = 0; k0 < half; k0 += kLanes) {
        const size_t offset = size_t(k0 / kLanes) * blockStride;
        Lanes ar[kLanes], ai[kLanes], br[kLanes], bi[kLanes];
        blockToLanes(re + offset, count, ar, br);
        blockToLanes(im + offset, count, ai, bi);
        for (int j = 0; j < kLanes && k0 + j < half; ++j) {
            const int k = k0 + j;
            const bool selfMirrored = k == 0 || 2 * k == n;
            if (selfMirrored) {
                ai[j] = Lanes{};
                bi[j] = Lanes{};
            }
            // Z = A + i·B at k, and conj A + i·conj B at n − k.
            const int at = plan.position[k];
            zr[at] = ar[j] - bi[j];
            zi[at] = ai[j] + br[j];
            if (!selfMirrored) {
                const int mirror = plan.position[n - k];
                zr[mirror] = ar[j] + bi[j];
                zi[mirror] = br[j] - ai[j];
            }
        }
    }
    transformLanes<true>(plan, zr, zi, work.work);
    float* sinkRow = work.rest;
    float* rows[2 * kLanes];
    completeRows(given, count, sinkRow, rows);
    int x = 0;
    for (; x + kLanes <= n; x += kLanes)
        lanesToRows(zr + x, zi + x, x, n, rows);
    if (x < n) {
        Lanes tr[kLanes], ti[kLanes];
        for (int j = 0; j < kLanes; ++j) {
            tr[j] = x + j < n ? zr[x + j] : Lanes{};
            ti[j] = x + j < n ? zi[x + j] : Lanes{};
        }
        lanesToRows(tr, ti, x, n, rows);
    }
}

void columnFactors(const LaneFftView& plan, const float* dx, const float* dy, float beta,
                   float scale, float* factor)
{
    const Lanes dxLanes = *reinterpret_cast<const Lanes*>(dx);
    const Lanes one = Lanes{} + 1.0f;
    Lanes* out = reinterpret_cast<Lanes*>(factor);
    for (int l = 0; l < plan.n; ++l)
        out[l] = scale / mulAdd(dxLanes + dy[plan.frequency[l]], splat(beta), one);
}

// A block's columns, kept in chunks of kGroupRows lane groups (one chunk per
// group of rows, chunk c at c·chunkStride floats, real and imaginary parts
// alike), to and from one array of n lane groups each. Whole chunks are copied
// without a test per lane group.
void gatherChunks(const float* re, const float* im, size_t chunkStride, int n, Lanes* outRe,
                  Lanes* outIm)
{
    const int chunks = (n + kGroupRows - 1) / kGroupRows;
    for (int c = 0; c < chunks; ++c) {
        const Lanes* inRe = reinterpret_cast<const Lanes*>(re + size_t(c) * chunkStride);
        const Lanes* inIm = reinterpret_cast<const Lanes*>(im + size_t(c) * chunkStride);
        const int first = c * kGroupRows;
        if (first + kGroupRows <= n) {
#pragma GCC unroll 16
            for (int l = 0; l < kGroupRows; ++l) {
                outRe[first + l] = inRe[l];
                outIm[first + l] = inIm[l];
            }
        } else {
            for (int l = 0; first + l < n; ++l) {
                outRe[first + l] = inRe[l];
                outIm[first + l] = inIm[l];
            }
        }
    }
}

void scatterChunks(const Lanes* inRe, const Lanes* inIm, int n, float* re, float* im,
                   size_t chunkStride)
{
    const int chunks = (n + kGroupRows - 1) / kGroupRows;
    for (int c = 0; c < chunks; ++c) {
        Lanes* outRe = reinterpret_cast<Lanes*>(re + size_t(c) * chunkStride);
        Lanes* outIm = reinterpret_cast<Lanes*>(im + size_t(c) * chunkStride);
        const int first = c * kGroupRows;
        if (first + kGroupRows <= n) {
#pragma GCC unroll 16
            for (int l = 0; l < kGroupRows; ++l) {
                outRe[l] = inRe[first + l];
                outIm[l] = inIm[first + l];
            }
        } else {
            for (int l = 0; first + l < n; ++l) {
                outRe[l] = inRe[first + l];
                outIm[l] = inIm[first + l];
            }
        }
    }
}

void solveColumns(const LaneFftView& plan, float* re, float* im, size_t chunkStride,
                  const float* inputRe, const float* inputIm, const float* factor, float beta,
                  bool zeroMean, float* scratch)
{
    const int n = plan.n;
    const WorkArrays work = workArrays(plan, scratch);
    Lanes* zr = work.re;
    Lanes* zi = work.im;
    gatherChunks(re, im, chunkStride, n, zr, zi);
    transformLanes<false>(plan, zr, zi, work.work);
    if (zeroMean) {
        zr[0][0] = 0.0f;
        zi[0][0] = 0.0f;
    }
    const Lanes* fr = reinterpret_cast<const Lanes*>(inputRe);
    const Lanes* fi = reinterpret_cast<const Lanes*>(inputIm);
    const Lanes* f = reinterpret_cast<const Lanes*>(factor);
    for (int l = 0; l < n; ++l) {
        zr[l] = mulAdd(zr[l], splat(beta), fr[l]) * f[l];
        zi[l] = mulAdd(zi[l], splat(beta), fi[l]) * f[l];
    }
    transformLanes<true>(plan, zr, zi, work.work);
    scatterChunks(zr, zi, n, re, im, chunkStride);
}

void transform(const LaneFftView& plan, bool inverse, float* re, float* im, float* scratch)
{
    const WorkArrays work = workArrays(plan, scratch);
    if (inverse)
        transformLanes<true>(plan, reinterpret_cast<Lanes*>(re), reinterpret_cast<Lanes*>(im),
                             work.work);
    else
        transformLanes<false>(plan, reinterpret_cast<Lanes*>(re), reinterpret_cast<Lanes*>(im),
                              work.work);
}

} // namespace

} // namespace quenza::QUENZA_KERNEL_NAMESPACE
