// The bilateral filter's rows for processors with AVX2 and FMA: eight
// neighbouring output pixels per register. Compiled with those instructions
// enabled and only called after the processor reports both. Nothing from the
// standard library is instantiated here (see bilateralfilter_cpu_rows.h); the
// unit is built without contraction, so only the multiply-adds written as such
// are fused.
#include "engine/cpu/bilateralfilter_cpu.h"
#include "engine/cpu/bilateralfilter_cpu_rows.h"

#include <immintrin.h>
#include <math.h>

namespace quenza::avx2 {

namespace {

constexpr int kLanes = 8;

inline int minimum(int a, int b) { return a < b ? a : b; }
inline int maximum(int a, int b) { return a > b ? a : b; }

// The range weight of one colour distance e exactly as euclideanLenCpu forms it.
float rangeWeight(float e, double divisor)
{
    const float q = static_cast<float>(-e / divisor);
    return static_cast<float>(::exp(double(q)));
}

// Exact range weights of eight colour distances: q = −e / (σ·2·σ) rounded to
// float (a product with the reciprocal, checked to round as the quotient does),
// then exp(q) from the table and a polynomial in double precision, checked to
// round as the library's exp does (the portable rows' exactExp, eight lanes
// wide). Undecided lanes go to the library.
inline __m256 exactRangeWeights(__m256 e, __m256d reciprocal, double divisor,
                                const double* table)
{
    // q = −e / (σ·2·σ) rounded to float. The product with the reciprocal is
    // within 2⁻⁵¹ of the quotient, so when ±2⁻⁵⁰ around it round to one float,
    // that float is the quotient's; otherwise the lane is recomputed below.
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d below = _mm256_set1_pd(1.0 - 0x1p-50), above = _mm256_set1_pd(1.0 + 0x1p-50);
    const __m256d pLow = _mm256_mul_pd(
        _mm256_xor_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(e)), sign), reciprocal);
    const __m256d pHigh = _mm256_mul_pd(
        _mm256_xor_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)), sign), reciprocal);
    const __m256 q = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_mul_pd(pHigh, below)),
                                     _mm256_cvtpd_ps(_mm256_mul_pd(pLow, below)));
    const __m256 qCheck = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_mul_pd(pHigh, above)),
                                          _mm256_cvtpd_ps(_mm256_mul_pd(pLow, above)));
    int uncertain = _mm256_movemask_ps(_mm256_cmp_ps(q, qCheck, _CMP_NEQ_UQ));

    const __m256 lowest = _mm256_set1_ps(-104.0f);
    const __m256 vanishes = _mm256_cmp_ps(q, lowest, _CMP_LT_OQ);
    const __m256 clamped = _mm256_max_ps(q, lowest);
    const __m256i n = _mm256_cvttps_epi32(_mm256_mul_ps(clamped, _mm256_set1_ps(32.0f)));
    const __m256 r = _mm256_sub_ps(
        clamped, _mm256_mul_ps(_mm256_cvtepi32_ps(n), _mm256_set1_ps(1.0f / 32.0f)));
    const __m256i index = _mm256_sub_epi32(_mm256_setzero_si256(), n);

    __m128 weight[2];
    for (int half = 0; half < 2; ++half) {
        const __m256d x = _mm256_cvtps_pd(half == 0 ? _mm256_castps256_ps128(r)
                                                    : _mm256_extractf128_ps(r, 1));
        // The degree-7 polynomial in Estrin's arrangement: the same terms as
        // Horner's, with a third of its chain of dependent operations.
        const __m256d x2 = _mm256_mul_pd(x, x);
        const __m256d x4 = _mm256_mul_pd(x2, x2);
        const __m256d p01 = _mm256_add_pd(_mm256_set1_pd(1.0), x);
        const __m256d p23 = _mm256_add_pd(_mm256_set1_pd(0.5), _mm256_mul_pd(x, _mm256_set1_pd(1.0 / 6.0)));
        const __m256d p45 = _mm256_add_pd(_mm256_set1_pd(1.0 / 24.0), _mm256_mul_pd(x, _mm256_set1_pd(1.0 / 120.0)));
        const __m256d p67 = _mm256_add_pd(_mm256_set1_pd(1.0 / 720.0), _mm256_mul_pd(x, _mm256_set1_pd(1.0 / 5040.0)));
        const __m256d p03 = _mm256_add_pd(p01, _mm256_mul_pd(x2, p23));
        const __m256d p47 = _mm256_add_pd(p45, _mm256_mul_pd(x2, p67));
        const __m256d poly = _mm256_add_pd(p03, _mm256_mul_pd(x4, p47));
        const __m128i m = half == 0 ? _mm256_castsi256_si128(index)
                                    : _mm256_extracti128_si256(index, 1);
        const __m256d step = _mm256_mask_i32gather_pd(
            _mm256_setzero_pd(), table, m, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
        const __m256d value = _mm256_mul_pd(step, poly);
        const __m128 low = _mm256_cvtpd_ps(_mm256_mul_pd(value, _mm256_set1_pd(1.0 - 0x1p-44)));
        const __m128 high = _mm256_cvtpd_ps(_mm256_mul_pd(value, _mm256_set1_pd(1.0 + 0x1p-44)));
        uncertain |= _mm_movemask_ps(_mm_cmpneq_ps(low, high)) << (4 * half);
        weight[half] = low;
    }
    __m256 weights = _mm256_andnot_ps(vanishes, _mm256_set_m128(weight[1], weight[0]));
    if (__builtin_expect(uncertain != 0, 0)) {
        alignas(32) float w[kLanes], distance[kLanes];
        _mm256_store_ps(w, weights);
        _mm256_store_ps(distance, e);
        for (int i = 0; i < kLanes; ++i) {
            if (uncertain & (1 << i))
                w[i] = rangeWeight(distance[i], divisor);
        }
        weights = _mm256_load_ps(w);
    }
    return weights;
}

// The sums of eight output pixels over their windows, one pixel per lane, formed
// sample after sample exactly as the definition forms them: the colour
// distance to the centre, then the weight sum and the weighted sums. Without a
// fourth component its difference and sum are exactly zero, so they are left
// out.
template <bool Fourth>
struct WindowSums {
    __m256 c0, c1, c2, c3;
    __m256 sum = _mm256_setzero_ps(), t0 = sum, t1 = sum, t2 = sum, t3 = sum;

    __m256 distance(__m256 q0, __m256 q1, __m256 q2, __m256 q3) const
    {
        const __m256 d0 = _mm256_sub_ps(c0, q0);
        const __m256 d1 = _mm256_sub_ps(c1, q1);
        const __m256 d2 = _mm256_sub_ps(c2, q2);
        __m256 e = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(d0, d0), _mm256_mul_ps(d1, d1)),
                                 _mm256_mul_ps(d2, d2));
        if constexpr (Fourth) {
            const __m256 d3 = _mm256_sub_ps(c3, q3);
            e = _mm256_add_ps(e, _mm256_mul_ps(d3, d3));
        }
        return e;
    }

    void add(__m256 q0, __m256 q1, __m256 q2, __m256 q3, __m256 factor)
    {
        sum = _mm256_add_ps(sum, factor);
        t0 = _mm256_add_ps(t0, _mm256_mul_ps(q0, factor));
        t1 = _mm256_add_ps(t1, _mm256_mul_ps(q1, factor));
        t2 = _mm256_add_ps(t2, _mm256_mul_ps(q2, factor));
        if constexpr (Fourth)
            t3 = _mm256_add_ps(t3, _mm256_mul_ps(q3, factor));
    }

    // The averages, component by component.
    void averages(__m256* t) const
    {
        const __m256 inverse = _mm256_div_ps(_mm256_set1_ps(1.0f), sum);
        t[0] = _mm256_mul_ps(t0, inverse);
        t[1] = _mm256_mul_ps(t1, inverse);
        t[2] = _mm256_mul_ps(t2, inverse);
        t[3] = _mm256_mul_ps(t3, inverse);
    }
};

// The averages of eight pixels, component by component, as packing reads them.
struct Averages {
    alignas(32) float c[4][kLanes];

    explicit Averages(const __m256* t)
    {
        for (int k = 0; k < 4; ++k)
            _mm256_store_ps(c[k], t[k]);
    }
    // Packed as rgbaFloatToIntCpu packs them.
    uint32_t word(int lane) const
    {
        return rgbaFloatToIntCpu({c[0][lane], c[1][lane], c[2][lane], c[3][lane]});
    }
};

// Up to eight output pixels of row y (columns xs[0 … count−1], anywhere in the
// row) exactly as the definition computes them, one per lane: the samples
// gathered from each pixel's own window, exact weights, and the sums in scan
// order as the definition forms them (the fourth component's difference and
// sum are exactly zero without one, so they are left out then).
template <bool Fourth>
void definitionPixels(const BilateralPlanes& p, const BilateralWindow& win, int y, const int* xs,
                      int count, uint32_t* row)
{
    const int radius = win.radius;
    alignas(32) int column[kLanes];
    for (int l = 0; l < kLanes; ++l)
        column[l] = xs[l < count ? l : 0];
    const __m256i at = _mm256_load_si256(reinterpret_cast<const __m256i*>(column));
    const __m256 zero = _mm256_setzero_ps();
    WindowSums<Fourth> sums{_mm256_i32gather_ps(planeRow(p, 0, y), at, 4),
                            _mm256_i32gather_ps(planeRow(p, 1, y), at, 4),
                            _mm256_i32gather_ps(planeRow(p, 2, y), at, 4),
                            Fourth ? _mm256_i32gather_ps(planeRow(p, 3, y), at, 4) : zero};
    const __m256d reciprocal = _mm256_set1_pd(1.0 / win.divisor);
    const float* spatial = win.spatial;
    for (int i = -radius; i <= radius; ++i) {
        const int cy = clampedRow(p, y, i);
        const float* r0 = planeRow(p, 0, cy) - radius;
        const float* r1 = planeRow(p, 1, cy) - radius;
        const float* r2 = planeRow(p, 2, cy) - radius;
        const float* r3 = Fourth ? planeRow(p, 3, cy) - radius : nullptr;
        for (int j = 0; j <= 2 * radius; ++j, ++spatial) {
            const __m256 q0 = _mm256_i32gather_ps(r0 + j, at, 4);
            const __m256 q1 = _mm256_i32gather_ps(r1 + j, at, 4);
            const __m256 q2 = _mm256_i32gather_ps(r2 + j, at, 4);
            const __m256 q3 = Fourth ? _mm256_i32gather_ps(r3 + j, at, 4) : zero;
            // Equal colours weigh exactly 1 in both: exp(−0) is 1.
            const __m256 weight = exactRangeWeights(sums.distance(q0, q1, q2, q3), reciprocal,
                                                    win.divisor, win.expTable);
            sums.add(q0, q1, q2, q3, _mm256_mul_ps(_mm256_set1_ps(*spatial), weight));
        }
    }
    __m256 t[4];
    sums.averages(t);
    const Averages averages(t);
    for (int l = 0; l < count; ++l)
        row[xs[l]] = averages.word(l);
}

// The rows are computed with a single-precision exponential and checked rather
// than exact weight by weight.
//
// Each weight is first computed with a single-precision exponential (relative
// error below 2⁻²¹, plus the rounding of q = e·(−1/(σ·2·σ)) in single precision,
// which moves the weight by at most 1.5·2⁻²³·|q|·w ≤ 7·10⁻⁸). The sums are then
// formed exactly as the definition forms them. Summing 121 positive terms in
// single precision, the definition itself is within 121·2⁻²⁴ of the exact sums;
// adding the weights' errors, the packed value c·255 of this computation and of
// the definition differ by less than
//     255·(kBoundPerUnit·|c| + kBoundOffset)
// (5·10⁻⁵ and 1.2·10⁻⁵: the terms above, with a margin). Where c·255 is farther
// than that from an integer both truncate it to the same byte; a pixel with a
// component that close (about 3 % of them in photographs) is recomputed by the
// definition itself. Pixels whose window holds the centre's colour only have all
// weights exactly 1 and need no check.
constexpr float kBoundPerUnit = 5e-5f;
constexpr float kBoundOffset = 1.2e-5f;

inline __m256 approximateExp(__m256 x)
{
    // exp(x) = 2^k·exp(r), r = x − k·ln 2 with ln 2 split in two parts so that
    // k·ln2High is exact; |r| ≤ 0.35 and the degree-6 Taylor polynomial, in
    // Estrin's arrangement (a short chain of dependent operations), is within
    // 2⁻²³ of exp(r). Fused multiply-adds here only make the approximation a
    // little closer.
    const __m256 k = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(k, _mm256_set1_ps(-2.12194440e-4f), r);
    const __m256 r2 = _mm256_mul_ps(r, r);
    const __m256 r4 = _mm256_mul_ps(r2, r2);
    const __m256 p01 = _mm256_add_ps(_mm256_set1_ps(1.0f), r);
    const __m256 p23 = _mm256_fmadd_ps(r, _mm256_set1_ps(1.0f / 6.0f), _mm256_set1_ps(0.5f));
    const __m256 p45 = _mm256_fmadd_ps(r, _mm256_set1_ps(1.0f / 120.0f),
                                       _mm256_set1_ps(1.0f / 24.0f));
    const __m256 p46 = _mm256_fmadd_ps(r2, _mm256_set1_ps(1.0f / 720.0f), p45);
    const __m256 poly = _mm256_fmadd_ps(r4, p46, _mm256_fmadd_ps(r2, p23, p01));
    // poly · 2^k by adding k to poly's exponent: the product, exactly, as long as
    // it is a normal float, which it is for x ≥ −87 (k = −126 only with r > 0.33,
    // where poly > 1.39).
    const __m256i shift = _mm256_slli_epi32(_mm256_cvtps_epi32(k), 23);
    return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(poly), shift));
}

// Lanes whose averages t[0 … components−1] are all far enough from a level for
// the bound above: |c|·255 more than the bound from the integers on either side.
// A non-finite average fails (its distance is NaN).
inline int decidedLanes(const __m256* t, int components)
{
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 decided = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    for (int k = 0; k < components; ++k) {
        const __m256 c = _mm256_and_ps(t[k], magnitude);
        const __m256 scaled = _mm256_mul_ps(c, _mm256_set1_ps(255.0f));
        const __m256 margin = _mm256_mul_ps(
            _mm256_set1_ps(255.0f),
            _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(kBoundPerUnit), c),
                          _mm256_set1_ps(kBoundOffset)));
        const __m256 below = _mm256_sub_ps(scaled, _mm256_floor_ps(scaled));
        const __m256 above = _mm256_sub_ps(_mm256_set1_ps(1.0f), below);
        decided = _mm256_and_ps(decided, _mm256_cmp_ps(below, margin, _CMP_GT_OQ));
        decided = _mm256_and_ps(decided, _mm256_cmp_ps(above, margin, _CMP_GT_OQ));
    }
    return _mm256_movemask_ps(decided);
}

template <bool Fourth>
void filterRowWith(const BilateralPlanes& p, const BilateralWindow& win, int y,
                   uint32_t* destination)
{
    const int radius = win.radius;
    const __m256 minusInverse = _mm256_set1_ps(static_cast<float>(-1.0 / win.divisor));
    const __m256 zero = _mm256_setzero_ps();
    const __m256 lowest = _mm256_set1_ps(-87.0f);
    // Pixels the check cannot decide, computed by the definition eight at a time.
    uint32_t* row = destination + size_t(y) * size_t(p.w);
    int undecided[kLanes];
    int pending = 0;
    for (int x0 = 0; x0 < p.w; x0 += kLanes) {
        const int start = minimum(x0, maximum(0, p.w - kLanes));
        WindowSums<Fourth> sums{_mm256_loadu_ps(planeRow(p, 0, y) + start),
                                _mm256_loadu_ps(planeRow(p, 1, y) + start),
                                _mm256_loadu_ps(planeRow(p, 2, y) + start),
                                Fourth ? _mm256_loadu_ps(planeRow(p, 3, y) + start) : zero};
        __m256 largest = zero; // lanes with a weight other than exactly 1: largest > 0
        const float* spatial = win.spatial;
        for (int i = -radius; i <= radius; ++i) {
            const int cy = clampedRow(p, y, i);
            const float* r0 = planeRow(p, 0, cy) + start - radius;
            const float* r1 = planeRow(p, 1, cy) + start - radius;
            const float* r2 = planeRow(p, 2, cy) + start - radius;
            const float* r3 = Fourth ? planeRow(p, 3, cy) + start - radius : nullptr;
            for (int j = 0; j <= 2 * radius; ++j, ++spatial) {
                const __m256 q0 = _mm256_loadu_ps(r0 + j);
                const __m256 q1 = _mm256_loadu_ps(r1 + j);
                const __m256 q2 = _mm256_loadu_ps(r2 + j);
                const __m256 q3 = Fourth ? _mm256_loadu_ps(r3 + j) : zero;
                const __m256 e = sums.distance(q0, q1, q2, q3);
                // Equal colours (e = 0) give an exponent of ±0, for which the
                // approximation is exactly 1, as the definition's weight is.
                // Exponents below −87 are raised to it: the weight, about
                // 2⁻¹²⁵ instead of a smaller one, is within the bound above.
                const __m256 exponent = _mm256_mul_ps(e, minusInverse);
                largest = _mm256_max_ps(largest, e);
                const __m256 weight = approximateExp(_mm256_max_ps(exponent, lowest));
                sums.add(q0, q1, q2, q3, _mm256_mul_ps(_mm256_set1_ps(*spatial), weight));
            }
        }
        __m256 t[4];
        sums.averages(t);
        const int checked = _mm256_movemask_ps(_mm256_cmp_ps(largest, zero, _CMP_GT_OQ));
        const int decided = ~checked | decidedLanes(t, Fourth ? 4 : 3);
        const Averages averages(t);
        const int end = minimum(start + kLanes, p.w);
        for (int x = maximum(x0, start); x < end; ++x) {
            const int lane = x - start;
            if (decided & (1 << lane)) {
                row[x] = averages.word(lane);
            } else {
                undecided[pending++] = x;
                if (pending == kLanes) {
                    definitionPixels<Fourth>(p, win, y, undecided, pending, row);
                    pending = 0;
                }
            }
        }
    }
    if (pending > 0)
        definitionPixels<Fourth>(p, win, y, undecided, pending, row);
}

void filterRow(const BilateralPlanes& p, const BilateralWindow& win, int y,
               uint32_t* destination)
{
    if (p.hasFourth)
        filterRowWith<true>(p, win, y, destination);
    else
        filterRowWith<false>(p, win, y, destination);
}

// The rows multiply by −1/(σ·2·σ) in single precision, which a range deviation
// below about 10⁻¹⁹ makes infinite (and 0 · ∞ is no weight).
bool acceptsWindow(const BilateralWindow& win)
{
    const float scale = static_cast<float>(-1.0 / win.divisor);
    return scale - scale == 0.0f; // finite
}

} // namespace

extern const BilateralRows kBilateralRows;
const BilateralRows kBilateralRows = {filterRow, acceptsWindow};

} // namespace quenza::avx2
