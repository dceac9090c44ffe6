// The bilateral filter's rows for any processor: four neighbouring output pixels
// at once, one per lane of a 16-byte vector, which the compiler maps onto the
// target's baseline vector registers (SSE2, Advanced SIMD).
//
// Every lane performs exactly the operations of the pixel-by-pixel definition,
// in the same order and in single precision (the window in scan order, the
// weight sum and the weighted sums accumulated sample after sample), so every
// packed word is the same as the definition's. The range weight's exponential is
// computed differently but, lane by lane, rounds to the same float (see
// exactExp). Built without contraction: no multiply-add is fused.
#include "engine/cpu/bilateralfilter_cpu.h"
#include "engine/cpu/bilateralfilter_cpu_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quenza::portable {

namespace {

constexpr int kLanes = 4;
typedef float Floats4 __attribute__((vector_size(16)));
typedef int Ints4 __attribute__((vector_size(16)));
typedef double Doubles4 __attribute__((vector_size(32)));

Floats4 load(const float* p)
{
    Floats4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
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
        for (int i = 0; i < kLanes; ++i) {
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

// Four output pixels of row y starting at column x0, their components packed.
// Without a fourth component its differences and sums are exactly zero, so the
// filter leaves them out.
template <bool Fourth>
void filterGroup(const BilateralPlanes& p, const BilateralWindow& win, int y, int x0,
                 uint32_t* out)
{
    const int r = win.radius;
    const Floats4 c0 = load(planeRow(p, 0, y) + x0), c1 = load(planeRow(p, 1, y) + x0),
                  c2 = load(planeRow(p, 2, y) + x0),
                  c3 = Fourth ? load(planeRow(p, 3, y) + x0) : Floats4{};
    Floats4 sum = Floats4{}, t0 = sum, t1 = sum, t2 = sum, t3 = sum;
    const float* spatial = win.spatial;
    for (int i = -r; i <= r; ++i) {
        const int cy = clampedRow(p, y, i);
        const float* r0 = planeRow(p, 0, cy) + x0 - r;
        const float* r1 = planeRow(p, 1, cy) + x0 - r;
        const float* r2 = planeRow(p, 2, cy) + x0 - r;
        const float* r3 = Fourth ? planeRow(p, 3, cy) + x0 - r : nullptr;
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
    for (int i = 0; i < kLanes; ++i)
        out[i] = rgbaFloatToIntCpu({t0[i], t1[i], t2[i], t3[i]});
}

template <bool Fourth>
void filterRowWith(const BilateralPlanes& p, const BilateralWindow& win, int y,
                   uint32_t* destination)
{
    uint32_t packed[kLanes];
    for (int x0 = 0; x0 < p.w; x0 += kLanes) {
        // The last group is moved left to end at the image's edge (recomputing a
        // few pixels to the same values); an image narrower than a group reads the
        // replicated edge in its spare lanes and writes only its own pixels.
        const int start = std::min(x0, std::max(0, p.w - kLanes));
        filterGroup<Fourth>(p, win, y, start, packed);
        const int end = std::min(start + kLanes, p.w);
        for (int x = std::max(x0, start); x < end; ++x)
            destination[size_t(y) * size_t(p.w) + size_t(x)] = packed[x - start];
    }
}

void filterRow(const BilateralPlanes& p, const BilateralWindow& win, int y,
               uint32_t* destination)
{
    if (p.hasFourth)
        filterRowWith<true>(p, win, y, destination);
    else
        filterRowWith<false>(p, win, y, destination);
}

bool acceptsAll(const BilateralWindow&) { return true; }

} // namespace

extern const BilateralRows kBilateralRows;
const BilateralRows kBilateralRows = {filterRow, acceptsAll};

} // namespace quenza::portable
