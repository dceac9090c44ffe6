// The spectral kernels' vector of eight lanes and what every kernel does with
// it: lane-by-lane arithmetic, the multiply-adds, rotation by a twiddle factor,
// loads and stores and the 8 × 8 transpose. Part of
// the kernels' body (spectral_kernels_body.h): compiled once per instruction
// set, internal to that unit.
//
// The includers are compiled with -ffp-contract=off: each operation rounds as
// written, with GCC and clang alike. The multiply-adds the AVX2 build fuses are
// written out below (mulAdd, mulSub); they are the ones its results have
// always had.
#pragma once

#ifndef QUENZA_KERNEL_NAMESPACE
#error "included by a kernel unit that names its instruction set (spectral_kernels_*.cpp)"
#endif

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

} // namespace

} // namespace quenza::QUENZA_KERNEL_NAMESPACE
