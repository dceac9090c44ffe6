// The bodies of the spectral kernels, included by one translation unit per
// instruction set with QUENZA_KERNEL_NAMESPACE naming its build. No include
// guard: each includer compiles its own copy. Everything here is internal to
// that unit except the one table it exports, and nothing from the standard
// library is instantiated, so no shared inline function is ever compiled with
// instructions the processor may lack.
//
// The includers are compiled with -ffp-contract=off: each operation rounds as
// written, with GCC and clang alike. The multiply-adds the AVX2 build fuses are
// written out below (mulAdd, mulSub); they are the ones its results have
// always had.
#include "engine/cpu/spectral_kernels.h"

#if defined(__AVX__) || defined(__FMA__)
#include <immintrin.h>
#endif

// Vector values passed between the internal functions below: without AVX, GCC
// and clang warn that their calling convention differs from an AVX build's,
// which cannot matter for functions no other unit calls.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quenza::QUENZA_KERNEL_NAMESPACE {

namespace {

// Eight floats, one per lane. Arithmetic on it is lane by lane.
typedef float Lanes __attribute__((vector_size(32), aligned(32), __may_alias__));

// x in every lane. Not Lanes{} + x: without contraction and fast-math that is an
// addition the compiler must perform (0 + −0 is +0).
__attribute__((always_inline)) inline Lanes splat(float x) { return Lanes{x, x, x, x, x, x, x, x}; }

// a·b + c and a·b − c: rounded once in the AVX2 + FMA build, twice (product,
// then sum) in the portable build — also on targets whose baseline has fused
// multiply-adds, such as 64-bit ARM, so that the portable build gives the same
// words everywhere.
__attribute__((always_inline)) inline Lanes mulAdd(Lanes a, Lanes b, Lanes c)
{
#ifdef __FMA__
    return Lanes(_mm256_fmadd_ps(__m256(a), __m256(b), __m256(c)));
#else
    return a * b + c;
#endif
}

__attribute__((always_inline)) inline Lanes mulSub(Lanes a, Lanes b, Lanes c)
{
#ifdef __FMA__
    return Lanes(_mm256_fmsub_ps(__m256(a), __m256(b), __m256(c)));
#else
    return a * b - c;
#endif
}

// (re + i·im) · (wr + i·wi), written in place; the products with re are the
// fused ones.
__attribute__((always_inline)) inline void rotate(Lanes& re, Lanes& im, float wr, float wi)
{
    const Lanes r = mulSub(re, splat(wr), im * wi);
    im = mulAdd(re, splat(wi), im * wr);
    re = r;
}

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

// Transposes eight vectors in place: afterwards v[j][i] holds what v[i][j] held.
// Lane selections with constant indices, which GCC (12 on) and clang both
// compile to the target's own shuffles.
__attribute__((always_inline)) inline void transpose8(Lanes* v)
{
    Lanes t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(v[i], v[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(v[i], v[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int i = 0; i < 4; ++i) {
        v[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        v[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

__attribute__((always_inline)) inline Lanes load(const float* p)
{
    Lanes v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((always_inline)) inline void store(float* p, Lanes v) { __builtin_memcpy(p, &v, sizeof v); }

// A store of a full, aligned 32 bytes that bypasses the caches where the
// processor allows it: for results that the next pass over a whole image reads
// back long after they have left the caches, it saves reading every line in
// before overwriting it. `finishStreaming` must follow before the data is handed
// to another thread.
__attribute__((always_inline)) inline void streamStore(float* p, Lanes v)
{
#ifdef __AVX__
    _mm256_stream_ps(p, __m256(v));
#else
    store(p, v);
#endif
}

__attribute__((always_inline)) inline void finishStreaming()
{
#ifdef __AVX__
    _mm_sfence();
#endif
}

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
    if (count == 2 * kLanes) {
        for (int l = 0; l < kLanes; ++l) {
            streamStore(block + l * kLanes, first[l]);
            streamStore(block + (kLanes + l) * kLanes, second[l]);
        }
        return;
    }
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
    finishStreaming();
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
    if (count == 2 * kLanes) {
        // Whole 64-byte lines of every row: sixteen values each.
        for (; x + 2 * kLanes <= n; x += 2 * kLanes) {
            transpose8(zr + x);
            transpose8(zr + x + kLanes);
            transpose8(zi + x);
            transpose8(zi + x + kLanes);
            for (int l = 0; l < kLanes; ++l) {
                if ((reinterpret_cast<size_t>(rows[l] + x) & 63) == 0) {
                    streamStore(rows[l] + x, zr[x + l]);
                    streamStore(rows[l] + x + kLanes, zr[x + kLanes + l]);
                } else {
                    store(rows[l] + x, zr[x + l]);
                    store(rows[l] + x + kLanes, zr[x + kLanes + l]);
                }
                if ((reinterpret_cast<size_t>(rows[kLanes + l] + x) & 63) == 0) {
                    streamStore(rows[kLanes + l] + x, zi[x + l]);
                    streamStore(rows[kLanes + l] + x + kLanes, zi[x + kLanes + l]);
                } else {
                    store(rows[kLanes + l] + x, zi[x + l]);
                    store(rows[kLanes + l] + x + kLanes, zi[x + kLanes + l]);
                }
            }
        }
        finishStreaming();
    }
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

void storeColumns(const LaneFftView& plan, const float* re, const float* im, float* inputRe,
                  float* inputIm, float* scratch)
{
    const int n = plan.n;
    const WorkArrays work = workArrays(plan, scratch);
    Lanes* outRe = reinterpret_cast<Lanes*>(inputRe);
    Lanes* outIm = reinterpret_cast<Lanes*>(inputIm);
    for (int l = 0; l < n; ++l) {
        outRe[l] = reinterpret_cast<const Lanes*>(re)[l];
        outIm[l] = reinterpret_cast<const Lanes*>(im)[l];
    }
    transformLanes<false>(plan, outRe, outIm, work.work);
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

void solveColumns(const LaneFftView& plan, float* re, float* im, const float* inputRe,
                  const float* inputIm, const float* factor, float beta, bool zeroMean,
                  float* scratch)
{
    const int n = plan.n;
    const WorkArrays work = workArrays(plan, scratch);
    Lanes* zr = reinterpret_cast<Lanes*>(re);
    Lanes* zi = reinterpret_cast<Lanes*>(im);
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

inline void gradientPixel1(const float* __restrict a0, const float* __restrict b0, int x, int x1,
                           float threshold, float* __restrict h0, float* __restrict v0)
{
    const float c0 = a0[x];
    const float dh0 = a0[x1] - c0, dv0 = b0[x] - c0;
    float energy = 0.0f;
    energy += dh0 * dh0;
    energy += dv0 * dv0;
    const bool drop = energy < threshold;
    h0[x] = drop ? 0.0f : dh0;
    v0[x] = drop ? 0.0f : dv0;
}

void thresholdedGradients1(const float* __restrict a0, const float* __restrict b0, int cols,
                           float threshold, float* __restrict h0, float* __restrict v0)
{
    for (int x = 0; x < cols - 1; ++x)
        gradientPixel1(a0, b0, x, x + 1, threshold, h0, v0);
    gradientPixel1(a0, b0, cols - 1, 0, threshold, h0, v0);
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

extern const SpectralKernels kSpectralKernels;
const SpectralKernels kSpectralKernels = {forwardRows,           backwardRows,
                                          storeColumns,          columnFactors,
                                          solveColumns,          transform,
                                          thresholdedGradients3, thresholdedGradients1,
                                          divergenceRow};

} // namespace quenza::QUENZA_KERNEL_NAMESPACE
