// The solver's kernels: complex transforms applied to eight sequences at once,
// one per lane of a vector register, the row and column steps built on them,
// and the per-row threshold and divergence steps. Compiled once per instruction
// set; `spectralKernels()` picks the build the processor runs best.
//
// Data of eight sequences is kept in split form, lane-interleaved: the real parts
// re[i·8 + lane] and the imaginary parts im[i·8 + lane] of element i. Every lane
// is computed independently of the others, with the same operations.
//
// This header holds plain data only: the kernels' own translation units include
// it, and anything inline they shared with the rest of the program could be
// compiled there with instructions another processor lacks.
#pragma once

#include <cstddef>

namespace quenza {

constexpr int kLanes = 8;

// Rows the row transforms take at once (two real rows share a complex one).
constexpr int kGroupRows = 2 * kLanes;

// One pass of an in-place transform by decimation in frequency: in every block of
// span·radix elements, the elements p, p + span, … are combined by a radix-point
// transform and result u is multiplied by the twiddle of (p, u); then each of
// the radix sub-blocks of `span` elements goes on to the next pass.
struct LaneStage {
    int radix;
    int span;
    const float* twiddleRe; // span × radix values of e^(−2πi·p·u / (span·radix))
    const float* twiddleIm;
    const float* rootRe; // radix values of e^(−2πi·t / radix)
    const float* rootIm;
};

// The passes of a transform of length n (none for n = 1), forward sign; the
// inverse uses the conjugates. The forward transform leaves frequency
// frequency[i] at position i (a digit-reversed order); position[k] is the
// inverse table. The backward transform takes its input in that order.
struct LaneFftView {
    int n;
    int stageCount;
    const LaneStage* stages;
    const int* frequency;
    const int* position;
};

// Lane groups between the work arrays of a kernel (see the kernels' source).
constexpr size_t kArrayGap = 8;

// Scratch floats, 32-byte aligned, any kernel needs for transforms of length n;
// a multiple of 16, so that what a caller places after it stays aligned.
constexpr size_t kernelScratchFloats(int n)
{
    return 4 * kLanes * (size_t(n) + kArrayGap) + (2 * size_t(n) + 64 + 15) / 16 * 16;
}

// Spectra are kept in blocks of eight adjacent columns: block b holds, for every
// row r, the eight values of columns 8b … 8b + 7 at r·8 … r·8 + 7 (split form:
// real and imaginary parts in blocks of their own). A column kernel thus finds
// its eight columns lane-interleaved, and a group of sixteen rows writes whole
// cache lines.
struct SpectralKernels {
    // The half spectra (k = 0 … cols/2, unnormalised) of `count` (1…16) real rows
    // of `plan.n` values: two rows share one complex transform, the first eight as
    // real parts and the next eight as imaginary parts. Row r of the group goes to
    // re/im + b·blockStride + r·8 for blocks b < `blocks`; columns beyond cols/2 are
    // set to zero. Rows from `count` on are neither read nor written. `re` and
    // `im` are 32-byte aligned and `blockStride` is a multiple of 8.
    // `scratch`: kernelScratchFloats(n) floats.
    void (*forwardRows)(const LaneFftView& plan, int count, const float* const* rows, float* re,
                        float* im, size_t blockStride, int blocks, float* scratch);

    // The inverse: `count` real rows from their half spectra, unnormalised (n
    // times the signal). The imaginary parts at k = 0 and, for even n, k = n/2 are
    // taken as zero, as for any real signal; blocks beyond column n/2 are not read.
    void (*backwardRows)(const LaneFftView& plan, int count, const float* re, const float* im,
                         size_t blockStride, float* const* rows, float* scratch);

    // The factors of the quadratic step for one block, in transform order:
    // factor[i·8 + lane] = scale / (1 + β·(dx[lane] + dy[frequency[i]])).
    void (*columnFactors)(const LaneFftView& plan, const float* dx, const float* dy, float beta,
                          float scale, float* factor);

    // The quadratic step on one block, in place: forward column transform G, then
    // S = (F + β·G) · factor with F the input's column spectra (n · 8 floats of
    // real and of imaginary parts, in transform order), then the backward column
    // transform. The block's n lane groups lie in chunks of kGroupRows (the last
    // one shorter when n is not a multiple), chunk c of the real parts at
    // re + c·chunkStride and of the imaginary parts at im + c·chunkStride, all
    // 32-byte aligned; nothing between the chunks is touched. `zeroMean` clears
    // G's zero-frequency coefficient (lane 0, row 0) first.
    void (*solveColumns)(const LaneFftView& plan, float* re, float* im, size_t chunkStride,
                         const float* inputRe, const float* inputIm, const float* factor,
                         float beta, bool zeroMean, float* scratch);

    // A bare transform of eight sequences in place (n · 8 floats each, 32-byte
    // aligned): forward from natural to transform order, or backward from
    // transform order to natural order, unnormalised.
    void (*transform)(const LaneFftView& plan, bool inverse, float* re, float* im,
                      float* scratch);

    // The threshold step on one row of `cols` pixels, three channels, one, or one
    // standing for three equal ones (a[k], b[k] and so on for the channels k):
    // forward differences to the right (h, wrapping at the last column) and
    // downwards (v, from row a to row b), all set to zero where the energy
    // h0² + v0² + h1² + v1² + … summed in that order in single precision is
    // strictly below `threshold` (a grey channel's two terms added three times
    // over, so that it decides as the three equal channels would). In the same
    // sweep, the divergence g[x] = (h[x−1] − h[x]) + (vAbove[x] − v[x]), wrapping
    // at x = 0, with vAbove the row above's v, which v then replaces. h is written
    // to `h` only if it is not null.
    void (*thresholdRow3)(const float* const* a, const float* const* b, int cols,
                          float threshold, float* const* vAbove, float* const* g,
                          float* const* h);
    void (*thresholdRow1)(const float* const* a, const float* const* b, int cols,
                          float threshold, float* const* vAbove, float* const* g,
                          float* const* h);
    void (*thresholdRowGrey)(const float* const* a, const float* const* b, int cols,
                             float threshold, float* const* vAbove, float* const* g,
                             float* const* h);
};

// The build for the active instruction set (see instruction_set.h); takes the
// choice afresh at every call.
const SpectralKernels& spectralKernels();

} // namespace quenza
