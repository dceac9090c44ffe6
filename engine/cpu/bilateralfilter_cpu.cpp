// The CPU bilateral pre-filter: single-precision weights, edge replication,
// truncating 8-bit packing; vectorised over neighbouring pixels and run on the
// shared helper threads, with results identical to the pixel-by-pixel definition.
#include "engine/cpu/bilateralfilter_cpu.h"

#include "engine/cpu/bilateral_paths.h"
#include "engine/cpu/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <mutex>
#include <new>

namespace quenza {

namespace {

uint32_t packComponent(float c)
{
    return static_cast<uint32_t>(std::fabs(c) * 255.0f) & 0xFFu;
}

float rowProgress(int y, int h)
{
    if (h < 2)
        return 40.0f; // a single row is the whole filter
    return static_cast<float>(y * double(0.4f) / (h - 1) * 100);
}

} // namespace

std::vector<float> generateGaussianCpu(float sigma, int radius)
{
    std::vector<float> table(size_t(2 * radius + 1));
    for (int i = 0; i <= 2 * radius; ++i) {
        const int d = i - radius;
        // At σ = 0 the centre would be 0/0; its weight is 1 at every other σ.
        const float q = d == 0 ? 0.0f : static_cast<float>(double(-d * d) / (sigma * 2.0 * sigma));
        table[size_t(i)] = static_cast<float>(std::exp(double(q)));
    }
    return table;
}

float euclideanLenCpu(const Float4& a, const Float4& b, float sigma)
{
    const float e = (b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y)
                    + (b.z - a.z) * (b.z - a.z) + (b.w - a.w) * (b.w - a.w);
    if (e == 0.0f)
        return 1.0f; // at σ = 0 this would be 0/0; equal colours always weigh 1
    const float q = static_cast<float>(-e / (sigma * 2.0 * sigma));
    return static_cast<float>(std::exp(double(q)));
}

Float4 rgbaIntToFloatCpu(uint32_t word)
{
    const float unit = 0.003921568859368563f;
    return {float(word & 0xFFu) * unit, float((word >> 8) & 0xFFu) * unit,
            float((word >> 16) & 0xFFu) * unit, float((word >> 24) & 0xFFu) * unit};
}

uint32_t rgbaFloatToIntCpu(const Float4& pixel)
{
    return packComponent(pixel.w) << 24 | packComponent(pixel.z) << 16
           | packComponent(pixel.y) << 8 | packComponent(pixel.x);
}

namespace {

// 1/255 rounded to single precision, the unpacking scale.
constexpr float kUnit = 0.003921568859368563f;

// The filter computes neighbouring output pixels together, one per vector lane:
// eight with AVX2, four otherwise. Every lane performs exactly the operations of
// the pixel-by-pixel definition, in the same order and in single precision (the
// window in scan order, the weight sum and the weighted sums accumulated sample
// after sample), so every packed word is the same as the definition's. The range
// weight's exponential is computed differently but, lane by lane, rounds to the
// same float (see exactExp).
constexpr int kLanes = 8;
constexpr int kBaseLanes = 4;
typedef float Floats4 __attribute__((vector_size(16)));
typedef int Ints4 __attribute__((vector_size(16)));
typedef double Doubles4 __attribute__((vector_size(32)));

// exp(−m/32) for m = 0…104·32. With exp(q) = exp(n/32)·exp(q − n/32), a table
// entry and a short polynomial give exp(q) to within about 2⁻⁴⁹ of its value.
constexpr int kExpSteps = 104 * 32;

const double* expTable()
{
    static const std::vector<double> table = [] {
        std::vector<double> t(kExpSteps + 1);
        for (int m = 0; m <= kExpSteps; ++m)
            t[size_t(m)] = std::exp(-double(m) / 32.0);
        return t;
    }();
    return table.data();
}

Floats4 load(const float* p)
{
    Floats4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The range weight of one colour distance e exactly as euclideanLenCpu forms it.
float rangeWeight(float e, double divisor)
{
    const float q = static_cast<float>(-e / divisor);
    return static_cast<float>(std::exp(double(q)));
}

// exp for four exponents q ≤ 0 (already clamped to ≥ −104), rounded to float
// exactly as float(std::exp(double(q))) rounds.
//
// The double-precision value computed here is within 2⁻⁴⁹ (relative) of exp(q),
// and so is the library's exp. If the whole interval ±2⁻⁴⁴ around the value
// rounds to one float, the true value and the library's value round to that same
// float. Only a value that close to the midpoint between two floats (about once
// in a million weights) is handed to the library's exp.
Floats4 exactExp(Floats4 q, const double* table)
{
    // n = q·32 truncated towards zero; r = q − n/32 lies in (−1/32, 0] and the
    // subtraction is exact (both operands are within a factor 2 of each other, or
    // n is 0).
    const Ints4 n = __builtin_convertvector(q * 32.0f, Ints4);
    const Floats4 r = q - __builtin_convertvector(n, Floats4) * (1.0f / 32.0f);
    const Doubles4 x = __builtin_convertvector(r, Doubles4);
    // Taylor polynomial of degree 7: for |x| < 1/32 its error is below 2⁻⁵⁵.
    Doubles4 poly = x * (1.0 / 5040.0) + 1.0 / 720.0;
    poly = poly * x + 1.0 / 120.0;
    poly = poly * x + 1.0 / 24.0;
    poly = poly * x + 1.0 / 6.0;
    poly = poly * x + 0.5;
    poly = poly * x + 1.0;
    poly = poly * x + 1.0;
    const Doubles4 step = {table[-n[0]], table[-n[1]], table[-n[2]], table[-n[3]]};
    const Doubles4 value = step * poly;
    Floats4 low = __builtin_convertvector(value * (1.0 - 0x1p-44), Floats4);
    const Floats4 high = __builtin_convertvector(value * (1.0 + 0x1p-44), Floats4);
    const Ints4 differs = low != high;
    if (__builtin_expect((differs[0] | differs[1] | differs[2] | differs[3]) != 0, 0)) {
        for (int i = 0; i < 4; ++i) {
            if (differs[i])
                low[i] = static_cast<float>(std::exp(double(q[i])));
        }
    }
    return low;
}

// The range weights of four colour distances e: exp(q) with q = −e / (σ·2·σ)
// formed in double precision and rounded to float, as in euclideanLenCpu.
Floats4 rangeWeights(Floats4 e, double divisor, const double* table)
{
    const Floats4 q =
        __builtin_convertvector(-__builtin_convertvector(e, Doubles4) / divisor, Floats4);
    // Below −104 the exponential is less than half the smallest float: it rounds
    // to 0.
    const Ints4 vanishes = q < -104.0f;
    const Floats4 lowest = Floats4{} - 104.0f;
    const Floats4 weights = exactExp(vanishes ? lowest : q, table);
    return vanishes ? Floats4{} : weights;
}

// The four unpacked components of the working image, each as its own plane.
// Every row carries `margin` copies of its first pixel before it and copies of
// its last pixel after it, so that a window column beyond the image's side reads
// the edge column, as the clamped coordinates of the definition do.
struct Planes {
    int w = 0, h = 0, margin = 0;
    size_t stride = 0;
    std::vector<float> data;
    bool hasFourth = false; // some word has a non-zero byte 3

    float* row(int component, int y)
    {
        return data.data() + (size_t(component) * size_t(h) + size_t(y)) * stride;
    }
    const float* row(int component, int y) const
    {
        return data.data() + (size_t(component) * size_t(h) + size_t(y)) * stride;
    }
};

void unpack(const uint32_t* source, Planes& p, int first, int last)
{
    for (int y = first; y < last; ++y) {
        const uint32_t* in = source + size_t(y) * size_t(p.w);
        for (int c = 0; c < 4; ++c) {
            float* out = p.row(c, y);
            const unsigned shift = 8u * unsigned(c);
            for (int x = 0; x < p.w; ++x)
                out[size_t(p.margin + x)] = float((in[x] >> shift) & 0xFFu) * kUnit;
            std::fill(out, out + p.margin, out[p.margin]);
            std::fill(out + p.margin + p.w, out + p.stride, out[p.margin + p.w - 1]);
        }
    }
}

struct Window {
    int radius;
    std::vector<float> spatial; // table[i]·table[j] in single precision, scan order
    float sigma;                // σr
    double divisor;             // σ·2·σ in double precision
    const double* expTable;
};


// Four output pixels of row y starting at column x0, their components packed.
// Without a fourth component its differences and sums are exactly zero, so the
// filter leaves them out.
template <bool Fourth>
void filterGroup(const Planes& p, const Window& win, int y, int x0, uint32_t* out)
{
    const int r = win.radius;
    const size_t at = size_t(p.margin + x0);
    const Floats4 c0 = load(p.row(0, y) + at), c1 = load(p.row(1, y) + at),
                  c2 = load(p.row(2, y) + at), c3 = load(p.row(3, y) + at);
    Floats4 sum = Floats4{}, t0 = sum, t1 = sum, t2 = sum, t3 = sum;
    const float* spatial = win.spatial.data();
    for (int i = -r; i <= r; ++i) {
        const int cy = std::clamp(y + i, 0, p.h - 1);
        const float* r0 = p.row(0, cy) + at - r;
        const float* r1 = p.row(1, cy) + at - r;
        const float* r2 = p.row(2, cy) + at - r;
        const float* r3 = p.row(3, cy) + at - r;
        for (int j = 0; j <= 2 * r; ++j, ++spatial) {
            const Floats4 q0 = load(r0 + j), q1 = load(r1 + j), q2 = load(r2 + j);
            const Floats4 d0 = c0 - q0, d1 = c1 - q1, d2 = c2 - q2;
            Floats4 e = d0 * d0 + d1 * d1 + d2 * d2;
            Floats4 q3 = Floats4{};
            if constexpr (Fourth) {
                q3 = load(r3 + j);
                const Floats4 d3 = c3 - q3;
                e = e + d3 * d3;
            }
            const Floats4 factor = *spatial * rangeWeights(e, win.divisor, win.expTable);
            sum = sum + factor;
            t0 = t0 + q0 * factor;
            t1 = t1 + q1 * factor;
            t2 = t2 + q2 * factor;
            if constexpr (Fourth)
                t3 = t3 + q3 * factor;
        }
    }
    const Floats4 inverse = 1.0f / sum;
    t0 = t0 * inverse;
    t1 = t1 * inverse;
    t2 = t2 * inverse;
    t3 = t3 * inverse;
    for (int i = 0; i < kBaseLanes; ++i)
        out[i] = rgbaFloatToIntCpu({t0[i], t1[i], t2[i], t3[i]});
}

template <bool Fourth>
void filterRowWith(const Planes& p, const Window& win, int y, uint32_t* destination)
{
    uint32_t packed[kBaseLanes];
    for (int x0 = 0; x0 < p.w; x0 += kBaseLanes) {
        // The last group is moved left to end at the image's edge (recomputing a
        // few pixels to the same values); an image narrower than a group reads the
        // replicated edge in its spare lanes and writes only its own pixels.
        const int start = std::min(x0, std::max(0, p.w - kBaseLanes));
        filterGroup<Fourth>(p, win, y, start, packed);
        const int end = std::min(start + kBaseLanes, p.w);
        for (int x = std::max(x0, start); x < end; ++x)
            destination[size_t(y) * size_t(p.w) + size_t(x)] = packed[x - start];
    }
}

// Exact range weights of eight colour distances with AVX2, as exactExp does for
// four: q = −e / (σ·2·σ) rounded to float (a product with the reciprocal, checked
// to round as the quotient does), then exp(q) from the table and a polynomial in
// double precision, checked to round as the library's exp does. Undecided lanes
// go to the library.
__attribute__((target("avx2"))) inline __m256 rangeWeightsAvx2(__m256 e, __m256d reciprocal,
                                                              double divisor, const double* table)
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
struct WindowSumsAvx2 {
    __m256 c0, c1, c2, c3;
    __m256 sum = _mm256_setzero_ps(), t0 = sum, t1 = sum, t2 = sum, t3 = sum;

    __attribute__((target("avx2"))) __m256 distance(__m256 q0, __m256 q1, __m256 q2,
                                                    __m256 q3) const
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

    __attribute__((target("avx2"))) void add(__m256 q0, __m256 q1, __m256 q2, __m256 q3,
                                             __m256 factor)
    {
        sum = _mm256_add_ps(sum, factor);
        t0 = _mm256_add_ps(t0, _mm256_mul_ps(q0, factor));
        t1 = _mm256_add_ps(t1, _mm256_mul_ps(q1, factor));
        t2 = _mm256_add_ps(t2, _mm256_mul_ps(q2, factor));
        if constexpr (Fourth)
            t3 = _mm256_add_ps(t3, _mm256_mul_ps(q3, factor));
    }

    // The averages, component by component: t[k][lane].
    __attribute__((target("avx2"))) void averages(float (*t)[kLanes]) const
    {
        const __m256 inverse = _mm256_div_ps(_mm256_set1_ps(1.0f), sum);
        _mm256_storeu_ps(t[0], _mm256_mul_ps(t0, inverse));
        _mm256_storeu_ps(t[1], _mm256_mul_ps(t1, inverse));
        _mm256_storeu_ps(t[2], _mm256_mul_ps(t2, inverse));
        _mm256_storeu_ps(t[3], _mm256_mul_ps(t3, inverse));
    }
};

// Up to eight output pixels of row y (columns xs[0 … count−1], anywhere in the
// row) exactly as the definition computes them, one per lane: the samples
// gathered from each pixel's own window, exact weights, and the sums in scan
// order as the definition forms them (the fourth component's difference and
// sum are exactly zero without one, so they are left out then).
template <bool Fourth>
__attribute__((target("avx2"))) void definitionPixelsAvx2(const Planes& p, const Window& win,
                                                          int y, const int* xs, int count,
                                                          uint32_t* destination)
{
    const int radius = win.radius;
    alignas(32) int column[kLanes];
    for (int l = 0; l < kLanes; ++l)
        column[l] = p.margin + xs[l < count ? l : 0];
    const __m256i at = _mm256_load_si256(reinterpret_cast<const __m256i*>(column));
    WindowSumsAvx2<Fourth> sums{_mm256_i32gather_ps(p.row(0, y), at, 4),
                                _mm256_i32gather_ps(p.row(1, y), at, 4),
                                _mm256_i32gather_ps(p.row(2, y), at, 4),
                                _mm256_i32gather_ps(p.row(3, y), at, 4)};
    const __m256 zero = _mm256_setzero_ps();
    const __m256d reciprocal = _mm256_set1_pd(1.0 / win.divisor);
    const float* spatial = win.spatial.data();
    for (int i = -radius; i <= radius; ++i) {
        const int cy = std::clamp(y + i, 0, p.h - 1);
        const float* r0 = p.row(0, cy) - radius;
        const float* r1 = p.row(1, cy) - radius;
        const float* r2 = p.row(2, cy) - radius;
        const float* r3 = p.row(3, cy) - radius;
        for (int j = 0; j <= 2 * radius; ++j, ++spatial) {
            const __m256 q0 = _mm256_i32gather_ps(r0 + j, at, 4);
            const __m256 q1 = _mm256_i32gather_ps(r1 + j, at, 4);
            const __m256 q2 = _mm256_i32gather_ps(r2 + j, at, 4);
            const __m256 q3 = Fourth ? _mm256_i32gather_ps(r3 + j, at, 4) : zero;
            // Equal colours weigh exactly 1 in both: exp(−0) is 1.
            const __m256 weight = rangeWeightsAvx2(sums.distance(q0, q1, q2, q3), reciprocal,
                                                   win.divisor, win.expTable);
            sums.add(q0, q1, q2, q3, _mm256_mul_ps(_mm256_set1_ps(*spatial), weight));
        }
    }
    float t[4][kLanes];
    sums.averages(t);
    for (int l = 0; l < count; ++l)
        destination[xs[l]] = rgbaFloatToIntCpu({t[0][l], t[1][l], t[2][l], t[3][l]});
}

// The same row with AVX2 intrinsics, eight lanes in one register, checked rather
// than exact weight by weight.
//
// Each weight is first computed with a single-precision exponential (relative
// error below 2⁻²¹, plus the rounding of q = e·(−1/(σ·2·σ)) in single precision,
// which moves the weight by at most 1.5·2⁻²³·|q|·w ≤ 7·10⁻⁸). The sums are then
// formed exactly as the definition forms them. Summing 121 positive terms in
// single precision, the definition itself is within 121·2⁻²⁴ of the exact sums;
// adding the weights' errors, the packed value c·255 of this computation and of
// the definition differ by less than
//     255·(5·10⁻⁵·|c| + 1.2·10⁻⁵)
// (the bound below, with a margin). Where c·255 is farther than that from an
// integer both truncate it to the same byte; a pixel with a component that close
// (about 3 % of them in photographs) is recomputed by the definition itself.
// Pixels whose window holds the centre's colour only have all weights exactly 1
// and need no check. The sums use no fused multiply-add (this file is built
// without contraction): their rounding is the definition's.
__attribute__((target("avx2,fma"))) inline __m256 approximateExpAvx2(__m256 x)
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
    const __m256i scale = _mm256_slli_epi32(
        _mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(poly, _mm256_castsi256_ps(scale));
}

template <bool Fourth>
__attribute__((target("avx2,fma"))) void filterRowAvx2(const Planes& p, const Window& win, int y,
                                                   uint32_t* destination)
{
    const int radius = win.radius;
    const __m256 minusInverse = _mm256_set1_ps(static_cast<float>(-1.0 / win.divisor));
    const __m256 zero = _mm256_setzero_ps();
    const __m256 lowest = _mm256_set1_ps(-87.0f);
    float t[4][kLanes];
    // Pixels the check cannot decide, computed by the definition eight at a time.
    uint32_t* row = destination + size_t(y) * size_t(p.w);
    int undecided[kLanes];
    int pending = 0;
    for (int x0 = 0; x0 < p.w; x0 += kLanes) {
        const int start = std::min(x0, std::max(0, p.w - kLanes));
        const size_t at = size_t(p.margin + start);
        WindowSumsAvx2<Fourth> sums{
            _mm256_loadu_ps(p.row(0, y) + at), _mm256_loadu_ps(p.row(1, y) + at),
            _mm256_loadu_ps(p.row(2, y) + at), _mm256_loadu_ps(p.row(3, y) + at)};
        __m256 largest = zero; // lanes with a weight other than exactly 1: largest > 0
        const float* spatial = win.spatial.data();
        for (int i = -radius; i <= radius; ++i) {
            const int cy = std::clamp(y + i, 0, p.h - 1);
            const float* r0 = p.row(0, cy) + at - radius;
            const float* r1 = p.row(1, cy) + at - radius;
            const float* r2 = p.row(2, cy) + at - radius;
            const float* r3 = p.row(3, cy) + at - radius;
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
                const __m256 weight = approximateExpAvx2(_mm256_max_ps(exponent, lowest));
                sums.add(q0, q1, q2, q3, _mm256_mul_ps(_mm256_set1_ps(*spatial), weight));
            }
        }
        sums.averages(t);
        const int checked = _mm256_movemask_ps(_mm256_cmp_ps(largest, zero, _CMP_GT_OQ));
        const int end = std::min(start + kLanes, p.w);
        for (int x = std::max(x0, start); x < end; ++x) {
            const int lane = x - start;
            bool safe = true;
            if (checked & (1 << lane)) {
                for (int k = 0; k < (Fourth ? 4 : 3) && safe; ++k) {
                    const float c = std::fabs(t[k][lane]);
                    const float scaled = c * 255.0f;
                    const float margin = 255.0f * (5e-5f * c + 1.2e-5f);
                    const float below = scaled - std::floor(scaled);
                    safe = std::isfinite(scaled) && below > margin && 1.0f - below > margin;
                }
            }
            if (safe) {
                row[x] = rgbaFloatToIntCpu({t[0][lane], t[1][lane], t[2][lane], t[3][lane]});
            } else {
                undecided[pending++] = x;
                if (pending == kLanes) {
                    definitionPixelsAvx2<Fourth>(p, win, y, undecided, pending, row);
                    pending = 0;
                }
            }
        }
    }
    if (pending > 0)
        definitionPixelsAvx2<Fourth>(p, win, y, undecided, pending, row);
}

std::atomic<BilateralPath> g_path{BilateralPath::Automatic};

void filterRow(const Planes& p, const Window& win, int y, uint32_t* destination)
{
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    // The AVX2 rows multiply by −1/(σ·2·σ) in single precision, which a range
    // deviation below about 10⁻¹⁹ makes infinite (and 0 · ∞ is no weight).
    const bool finiteScale = std::isfinite(static_cast<float>(-1.0 / win.divisor));
    if (avx2 && finiteScale && g_path.load(std::memory_order_relaxed) == BilateralPath::Automatic) {
        if (p.hasFourth)
            filterRowAvx2<true>(p, win, y, destination);
        else
            filterRowAvx2<false>(p, win, y, destination);
    } else if (p.hasFourth) {
        filterRowWith<true>(p, win, y, destination);
    } else {
        filterRowWith<false>(p, win, y, destination);
    }
}

} // namespace

void setBilateralPath(BilateralPath path) { g_path.store(path, std::memory_order_relaxed); }

void bilateralFilterCpu(const uint32_t* source, uint32_t* destination, float sigmaR, int w,
                        int h, int radius, const float* spatialTable, ProgressCell* progress,
                        const StopFlag* stop)
{
    if (w <= 0 || h <= 0)
        return;
    const size_t pixels = size_t(w) * size_t(h);
    if (pixels > std::numeric_limits<size_t>::max() / sizeof(Float4))
        throw std::bad_alloc();
    if (sigmaR == 0.0f) {
        // Only colours equal to the centre's weigh, and their mean is that colour;
        // averaging them in floating point could truncate it a level down.
        for (int y = 0; y < h; ++y) {
            throwIfStopRequested(stop);
            reportProgress(progress, rowProgress(y, h));
            std::copy(source + size_t(y) * w, source + size_t(y + 1) * w,
                      destination + size_t(y) * w);
        }
        return;
    }
    const CpuRunSlot slot;

    Window win;
    win.radius = std::max(radius, 0);
    win.sigma = sigmaR;
    win.divisor = sigmaR * 2.0 * sigmaR;
    win.expTable = expTable();
    for (int i = 0; i <= 2 * win.radius; ++i)
        for (int j = 0; j <= 2 * win.radius; ++j)
            win.spatial.push_back(spatialTable[i] * spatialTable[j]);

    // The whole source is unpacked before anything is written, so source and
    // destination may be the same buffer.
    Planes planes;
    planes.w = w;
    planes.h = h;
    planes.margin = win.radius;
    planes.stride = (size_t(std::max(w, kLanes)) + 2 * size_t(win.radius) + 15) / 16 * 16;
    planes.data.resize(4 * size_t(h) * planes.stride);
    parallelFor(size_t((h + 63) / 64), [&](size_t band) {
        unpack(source, planes, int(band) * 64, std::min(h, int(band + 1) * 64));
    });
    planes.hasFourth = std::any_of(source, source + pixels, [](uint32_t word) { return word >> 24; });

    // Rows are handed out one at a time, in order; the progress cell is written
    // as each row is handed out, under the same lock, so it moves through the same
    // values in the same order as a single-threaded scan.
    std::mutex rowLock;
    int nextRow = 0;
    bool stopped = false;
    const auto claimRow = [&]() -> int {
        std::lock_guard<std::mutex> lock(rowLock);
        if (stopped || nextRow >= h)
            return -1;
        if (stop && stop->load(std::memory_order_relaxed)) {
            stopped = true;
            return -1;
        }
        reportProgress(progress, rowProgress(nextRow, h));
        return nextRow++;
    };
    parallelFor(size_t(cpuThreadsForThisRun()), [&](size_t) {
        for (int y = claimRow(); y >= 0; y = claimRow())
            filterRow(planes, win, y, destination);
    });
    if (stopped)
        throw RunStopped();
}

} // namespace quenza
