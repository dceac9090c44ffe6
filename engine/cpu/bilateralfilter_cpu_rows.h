// The bilateral filter's rows, as the dispatcher hands them to the build for
// the active instruction set: the unpacked image, the window, and the table of
// row functions each build exports (portable::kBilateralRows,
// avx2::kBilateralRows).
//
// Plain data and functions of internal linkage only: the builds' units include
// this with their own instruction-set flags, and an inline function shared with
// the rest of the program could be compiled there with instructions another
// processor lacks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenza {

// The unpacked components of the working image, each as its own plane of h rows
// of `stride` floats: four, or three when no word has a fourth component (its
// plane would be all zeros; the builds use zero for it and never read it). Every row carries `margin` copies of its first pixel
// before it and copies of its last pixel after it, so that a window column beyond
// the image's side reads the edge column, as the clamped coordinates of the
// definition do. Rows are at least eight pixels wide (plus the margins), so a
// build may read a whole group of lanes even in a narrower image.
struct BilateralPlanes {
    int w, h, margin;
    size_t stride;
    const float* data;
    bool hasFourth; // some word has a non-zero byte 3
};

struct BilateralWindow {
    int radius;
    const float* spatial;  // (2·radius + 1)² weights table[i]·table[j], scan order
    double divisor;        // σr·2·σr in double precision
    const double* expTable; // exp(−m/32) for m = 0 … kExpSteps
};

// exp(−m/32) for m = 0…104·32. With exp(q) = exp(n/32)·exp(q − n/32), a table
// entry and a short polynomial give exp(q) to within about 2⁻⁴⁹ of its value.
constexpr int kExpSteps = 104 * 32;

// 1/255 rounded to single precision, the unpacking scale.
constexpr float kUnit = 0.003921568859368563f;

struct BilateralRows {
    // Filters row y, writing its w words at destination + y·w. The words are
    // those of the pixel-by-pixel definition (euclideanLenCpu's weights, sums in
    // scan order in single precision, rgbaFloatToIntCpu's packing).
    void (*filterRow)(const BilateralPlanes& planes, const BilateralWindow& window, int y,
                      uint32_t* destination);
    // False when this build cannot filter with this window; the portable rows
    // then run.
    bool (*accepts)(const BilateralWindow& window);
};

// Row y of component c (0…3), at its first pixel (the margin lies before it).
static inline const float* planeRow(const BilateralPlanes& p, int component, int y)
{
    return p.data + (size_t(component) * size_t(p.h) + size_t(y)) * p.stride + p.margin;
}

// The window row i rows from y (clamped to the image, as the definition's
// coordinates are).
static inline int clampedRow(const BilateralPlanes& p, int y, int i)
{
    const int cy = y + i;
    return cy < 0 ? 0 : cy >= p.h ? p.h - 1 : cy;
}

} // namespace quenza
