// The per-pixel bodies of the GPU engine's kernels, compiled twice: by nvcc for
// the card (the __global__ wrappers only compute the thread's (x, y) and call
// them) and by the host compiler for the emulated device, whose launcher walks
// the grid and calls the very same functions. Texture reads go through a
// sampler type supplied by the back-end: a texture object on the card, clamped
// indexing into host memory on the emulation; both use unnormalised integer
// coordinates with point reads and clamp addressing.
//
// All arithmetic is single precision. Sums of squares are accumulated in a fixed
// order so that the result does not depend on the compiler's whims beyond the
// card's fused multiply-adds.
#pragma once

#include "engine/gpu/gpu_types.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>

namespace quenza::gpu {

// log₂ e in single precision: exp(q) is computed as 2^(q · log₂ e), which the
// card evaluates with its fast base-2 exponential.
constexpr float kLog2E = 1.4426950216293335f;

QUENZA_HD inline float fastExp(float q) { return exp2f(q * kLog2E); }

// One component of a pixel into a byte: saturated to 0…1 (negative values and
// NaN give 0, values above 1 give 255), then scaled by 255 and truncated.
QUENZA_HD inline uint32_t packUnit(float c)
{
    const float v = c > 0.0f ? (c < 1.0f ? c : 1.0f) : 0.0f;
    return static_cast<uint32_t>(v * 255.0f);
}

// A pixel into one little-endian word: bytes x, y, z, w in memory order.
QUENZA_HD inline uint32_t rgbaFloatToInt(Vec4 c)
{
    return packUnit(c.w) << 24 | packUnit(c.z) << 16 | packUnit(c.y) << 8 | packUnit(c.x);
}

// Range weight of the colour distance between a and b over all four components:
// exp(−|b − a|² / (2d²)). Equal colours weigh 1 for every d, also d = 0, where
// every other colour weighs 0.
QUENZA_HD inline float euclideanLen(Vec4 a, Vec4 b, float d)
{
    float s = (b.y - a.y) * (b.y - a.y);
    s += (b.x - a.x) * (b.x - a.x);
    s += (b.z - a.z) * (b.z - a.z);
    s += (b.w - a.w) * (b.w - a.w);
    if (s == 0.0f)
        return 1.0f;
    return fastExp(-s / (d * (d + d)));
}

// d_compute_gradient_magnitude: |Gx[x]|² + |Gy[y]|², the Fourier symbol of the
// circular difference operators' normal equations (zero only at frequency 0).
template <class Sampler1D2>
QUENZA_HD inline void computeGradientMagnitude(unsigned x, unsigned y, float* g,
                                               const Sampler1D2& gxTex, const Sampler1D2& gyTex,
                                               unsigned dataW, unsigned dataH)
{
    if (x >= dataW || y >= dataH)
        return;
    const Vec2 a = gxTex.fetch(int(x));
    const Vec2 b = gyTex.fetch(int(y));
    float s = a.y * a.y;
    s += a.x * a.x;
    s += b.x * b.x;
    s += b.y * b.y;
    g[size_t(y) * dataW + x] = s;
}

// d_updateHV: circular forward differences of S with the hard threshold. The
// right neighbour of the last column is column 0 and the lower neighbour of the
// last row is row 0: the image is a torus, as the Fourier solve assumes. A pixel
// keeps or loses its differences in all channels together, and one whose energy
// equals the threshold keeps them (the comparison is strict). The fourth channel
// takes no part in the energy.
template <class Sampler2D4>
QUENZA_HD inline void updateHV(unsigned x, unsigned y, const Sampler2D4& sTex, Vec4* d_h,
                               Vec4* d_v, unsigned dataW, unsigned dataH, float thre)
{
    if (x >= dataW || y >= dataH)
        return;
    const size_t i = size_t(y) * dataW + x;
    const unsigned x1 = x + 1 == dataW ? 0 : x + 1;
    const unsigned y1 = y + 1 == dataH ? 0 : y + 1;
    const Vec4 s = sTex.fetch(int(x), int(y));
    const Vec4 r = sTex.fetch(int(x1), int(y));
    const Vec4 d = sTex.fetch(int(x), int(y1));
    Vec4 h{r.x - s.x, r.y - s.y, r.z - s.z, r.w - s.w};
    Vec4 v{d.x - s.x, d.y - s.y, d.z - s.z, d.w - s.w};
    float e = h.y * h.y;
    e += h.x * h.x;
    e += h.z * h.z;
    e += v.x * v.x;
    e += v.y * v.y;
    e += v.z * v.z;
    if (thre > e) {
        h = Vec4{0.0f, 0.0f, 0.0f, 0.0f};
        v = Vec4{0.0f, 0.0f, 0.0f, 0.0f};
    }
    d_h[i] = h;
    d_v[i] = v;
}

// d_updateN: the divergence of (h, v), the adjoint of the circular forward
// differences, per colour channel as a complex number with zero imaginary part.
template <class Sampler2D4>
QUENZA_HD inline void updateN(unsigned x, unsigned y, const Sampler2D4& hTex,
                              const Sampler2D4& vTex, Vec2* n0, Vec2* n1, Vec2* n2,
                              unsigned dataW, unsigned dataH)
{
    if (x >= dataW || y >= dataH)
        return;
    const size_t i = size_t(y) * dataW + x;
    const unsigned x0 = x == 0 ? dataW - 1 : x - 1;
    const unsigned y0 = y == 0 ? dataH - 1 : y - 1;
    const Vec4 h = hTex.fetch(int(x), int(y));
    const Vec4 hl = hTex.fetch(int(x0), int(y));
    const Vec4 v = vTex.fetch(int(x), int(y));
    const Vec4 vu = vTex.fetch(int(x), int(y0));
    n0[i] = Vec2{(hl.x - h.x) + (vu.x - v.x), 0.0f};
    n1[i] = Vec2{(hl.y - h.y) + (vu.y - v.y), 0.0f};
    n2[i] = Vec2{(hl.z - h.z) + (vu.z - v.z), 0.0f};
}

// d_updateFS: the exact quadratic solve of channel c at frequency (x, y), in
// place: (β·F(div) + F(I_c)) / (1 + β·g). The divergence of anything sums to
// zero, so its zero-frequency coefficient is pure rounding error; multiplied by
// β (up to 100000) it would shift the channel's mean, so it is taken as 0 and
// every channel keeps its mean exactly, as on the CPU.
template <class Sampler2D1, class Sampler3D2>
QUENZA_HD inline void updateFS(unsigned x, unsigned y, const Sampler2D1& gTex,
                               const Sampler3D2& bTex3, Vec2* FS, unsigned dataW, unsigned dataH,
                               unsigned c, float beta)
{
    if (x >= dataW || y >= dataH)
        return;
    const size_t i = size_t(y) * dataW + x;
    const float g = gTex.fetch(int(x), int(y));
    const Vec2 b = bTex3.fetch(int(x), int(y), int(c));
    const Vec2 f = i == 0 ? Vec2{0.0f, 0.0f} : FS[i];
    const float den = beta * g + 1.0f;
    FS[i] = Vec2{(f.x * beta + b.x) / den, (f.y * beta + b.y) / den};
}

// d_updateS: the new estimate from the three inverse transforms, which are not
// normalised; the fourth channel becomes 0.
QUENZA_HD inline void updateS(unsigned x, unsigned y, Vec4* d_s, const Vec2* n0, const Vec2* n1,
                              const Vec2* n2, unsigned dataW, unsigned dataH,
                              float NORMAL_FACTOR)
{
    if (x >= dataW || y >= dataH)
        return;
    const size_t i = size_t(y) * dataW + x;
    d_s[i] = Vec4{n0[i].x * NORMAL_FACTOR, n1[i].x * NORMAL_FACTOR, n2[i].x * NORMAL_FACTOR, 0.0f};
}

// d_transfer_result: the estimate packed into 8-bit pixels.
QUENZA_HD inline void transferResult(unsigned x, unsigned y, const Vec4* d_s, uint32_t* d_s_c,
                                     unsigned dataW, unsigned dataH)
{
    if (x >= dataW || y >= dataH)
        return;
    const size_t i = size_t(y) * dataW + x;
    d_s_c[i] = rgbaFloatToInt(d_s[i]);
}

// d_generate_gaussian: spatial weight t of the bilateral filter's table,
// exp(−d² / (2δ²)) for the offset d = t − radius; the centre weighs 1, also for
// δ = 0, where every other offset weighs 0.
QUENZA_HD inline void generateGaussian(unsigned t, float* og, float delta, int radius)
{
    if (t > unsigned(2 * radius))
        return;
    const int d = int(t) - radius;
    if (d == 0) {
        og[t] = 1.0f;
        return;
    }
    const float n = float(-(d * d));
    og[t] = fastExp(n / (delta * (delta + delta)));
}

// d_bilateral_filter: the normalised weighted mean of the (2r + 1)² window
// around (x, y), each sample weighted by its spatial table entries times its
// range weight to the centre. Positions outside the image read the nearest edge
// pixel through the sampler's clamp addressing, so a corner pixel counts
// (r + 1)² times in its own window.
template <class SamplerRgba, class Sampler1D1>
QUENZA_HD inline void bilateralFilterPixel(unsigned x, unsigned y, const SamplerRgba& rgbaTex,
                                           const Sampler1D1& gaussianTex, uint32_t* od,
                                           float e_d, int w, int h, int r)
{
    if (x >= unsigned(w) || y >= unsigned(h))
        return;
    const Vec4 centre = rgbaTex.fetch(int(x), int(y));
    Vec4 t{0.0f, 0.0f, 0.0f, 0.0f};
    float sum = 0.0f;
    for (int i = -r; i <= r; ++i) {
        for (int j = -r; j <= r; ++j) {
            const Vec4 p = rgbaTex.fetch(int(x) + j, int(y) + i);
            const float factor = (gaussianTex.fetch(i + r) * gaussianTex.fetch(j + r))
                                 * euclideanLen(p, centre, e_d);
            t.x += factor * p.x;
            t.y += factor * p.y;
            t.z += factor * p.z;
            t.w += factor * p.w;
            sum += factor;
        }
    }
    od[size_t(y) * unsigned(w) + x] = rgbaFloatToInt(Vec4{t.x / sum, t.y / sum, t.z / sum, t.w / sum});
}

} // namespace quenza::gpu
