// The CPU sparse-gradient solver: single precision, circular differences, real
// FFTW transforms over planar channels, exact quadratic solve in the spectrum.
#include "engine/cpu/quenzaSmoothing_gold.h"

#include "engine/cpu/worker_pool.h"
#include "engine/fftw_planner.h"

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <sys/mman.h>

namespace quenza {

namespace {

// Raised before anything is allocated. Callers match on this report's expression
// text and its location (line 27 of this unit), so both stay fixed.
void checkInputType(const cv::Mat& input)
{
    if (input.type() != CV_32F && input.type() != CV_32FC3) {
        cv::error(cv::Error::StsAssert,
                  "h_Data.type() == CV_32F || h_Data.type() == CV_32FC3", "", __FILE__,
                  27);
    }
}

struct FloatFree {
    void operator()(float* p) const { std::free(p); }
};
using FloatBuffer = std::unique_ptr<float[], FloatFree>;

// Working buffers of a few megabytes and more are placed on 2 MiB boundaries and
// offered to the kernel for huge pages: the column pass reads one cache line from
// each of thousands of rows, and with 4 KiB pages nearly every one of those reads
// would also miss the address translation cache.
FloatBuffer allocateFloats(size_t count)
{
    const size_t bytes = std::max<size_t>(sizeof(float) * count, 64);
    const size_t hugePage = size_t(2) << 20;
    const bool large = bytes >= 2 * hugePage;
    void* memory = nullptr;
    if (posix_memalign(&memory, large ? hugePage : 64, bytes) != 0)
        memory = nullptr;
    if (!memory) {
        cv::error(cv::Error::StsNoMem,
                  "cannot allocate a transform buffer of " + std::to_string(count) + " floats",
                  "quenzaSmoothingGold", __FILE__, __LINE__);
    }
#ifdef MADV_HUGEPAGE
    if (large)
        madvise(memory, bytes / hugePage * hugePage, MADV_HUGEPAGE);
#endif
    return FloatBuffer(static_cast<float*>(memory));
}

// Rows, planes and columns start at multiples of 64 bytes, so that every one has
// the alignment of a buffer start, which FFTW needs to execute a plan on other
// arrays than those it was planned with.
size_t alignedFloats(size_t count) { return (count + 15) / 16 * 16; }

// A scratch buffer of the calling thread, kept between calls (the pool's helpers
// and a run's thread reuse theirs for every band and block).
float* threadScratch(size_t floats)
{
    thread_local FloatBuffer buffer;
    thread_local size_t capacity = 0;
    if (capacity < floats) {
        buffer.reset();
        capacity = 0;
        buffer = allocateFloats(floats);
        capacity = floats;
    }
    return buffer.get();
}

// Rows per work item of the row passes: large enough that the fused pass's extra
// first row costs little, small enough to balance two to a few threads.
constexpr int kBandRows = 32;

// Complex columns per work item of the column pass. A block of 8 columns is one
// 64-byte cache line per row to gather and scatter, and 8 columns of 2048 values
// (128 KiB) stay in a core's second-level cache through both column transforms.
constexpr int kBlockColumns = 8;

template <class Body>
void forEachBand(int rows, const Body& body)
{
    const size_t bands = size_t((rows + kBandRows - 1) / kBandRows);
    parallelFor(bands, [&](size_t band) {
        const int first = int(band) * kBandRows;
        body(first, std::min(rows, first + kBandRows));
    });
}

// The working state of one call. Channels are separate planes, so every
// per-pixel loop runs over contiguous floats.
//
// Each two-dimensional transform is composed of one-dimensional ones: a real
// transform of every row (the input and S are real, so a row's spectrum is kept
// as its non-redundant half, cols/2 + 1 complex values, which halves every later
// step) and a complex transform of every one of those columns. Rows are
// transformed inside the passes that write or read them, while they are in
// cache; columns are gathered eight at a time into a contiguous block that stays
// in cache through the forward transform, the quadratic step and the backward
// transform before it is written back.
struct Workspace {
    int rows = 0, cols = 0, ch = 0;
    int half = 0;               // complex values of a row's half spectrum: cols/2 + 1
    size_t imageRow = 0;        // floats per row of an estimate plane
    size_t spectrumRow = 0;     // floats per row of a spectrum plane (≥ 2·half)
    size_t planeFloats = 0;     // floats between two estimate planes
    size_t spectrumFloats = 0;  // floats between two spectrum planes
    size_t columnStride = 0;    // complex values between two columns of a block
    int blocks = 0;             // column blocks: ⌈half / 8⌉
    FloatBuffer estimate;       // S, ch planes of rows × cols
    FloatBuffer spectra;        // divergence rows, then half spectra; ch planes
    FloatBuffer inputSpectra;   // the input's spectra, block by block, channel by channel
    std::vector<float> dx, dy;  // |Fx|² per spectrum column, |Fy|² per spectrum row
    fftwf_plan rowForward = nullptr, rowBackward = nullptr;
    // Column transforms of a whole block, and of the last, narrower block.
    fftwf_plan blockForward = nullptr, blockBackward = nullptr;
    fftwf_plan lastForward = nullptr, lastBackward = nullptr;

    float* plane(int k) const { return estimate.get() + size_t(k) * planeFloats; }
    float* spectrum(int k) const { return spectra.get() + size_t(k) * spectrumFloats; }
    float* inputSpectrum(int block, int k) const
    {
        return inputSpectra.get()
               + (size_t(block) * size_t(ch) + size_t(k)) * kBlockColumns * columnStride * 2;
    }
};

// Forward differences of one row to the right and downwards (`row` and `below`
// are that row and the next one, wrapping to row 0; the last column wraps to
// column 0), set to zero in every channel at once where the energy summed over
// the channels is below the threshold. Equality keeps the gradient: the
// comparison is strict. The energy adds h², then v², channel after channel, in
// single precision, so each decision is the one a pixel-by-pixel scan would make.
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

// Kept out of line: inlined into its caller it loses the unaliased parameters
// that let it vectorise.
__attribute__((noinline)) void thresholdedGradients3(const float* __restrict a0, const float* __restrict a1,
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

__attribute__((noinline)) void thresholdedGradients1(const float* __restrict a0, const float* __restrict b0, int cols,
                           float threshold, float* __restrict h0, float* __restrict v0)
{
    for (int x = 0; x < cols - 1; ++x)
        gradientPixel1(a0, b0, x, x + 1, threshold, h0, v0);
    gradientPixel1(a0, b0, cols - 1, 0, threshold, h0, v0);
}

// The divergence of one row from the thresholded gradients of that row (h, v) and
// of the row above (vAbove): (h[x−1] − h[x]) + (vAbove[x] − v[x]), wrapping at x = 0.
__attribute__((noinline)) void divergenceRow(const float* __restrict h, const float* __restrict v,
                   const float* __restrict vAbove, int cols, float* __restrict g)
{
    g[0] = (h[cols - 1] - h[0]) + (vAbove[0] - v[0]);
    for (int x = 1; x < cols; ++x)
        g[x] = (h[x - 1] - h[x]) + (vAbove[x] - v[x]);
}

template <int CH>
void thresholdedGradients(const Workspace& w, int y, float threshold, float* const* h,
                          float* const* v)
{
    const size_t row = size_t(y) * w.imageRow;
    const size_t below = size_t(y + 1 == w.rows ? 0 : y + 1) * w.imageRow;
    if constexpr (CH == 3) {
        thresholdedGradients3(w.plane(0) + row, w.plane(1) + row, w.plane(2) + row,
                              w.plane(0) + below, w.plane(1) + below, w.plane(2) + below, w.cols,
                              threshold, h[0], h[1], h[2], v[0], v[1], v[2]);
    } else {
        thresholdedGradients1(w.plane(0) + row, w.plane(0) + below, w.cols, threshold, h[0],
                              v[0]);
    }
}

// One fused pass per band of rows: thresholded gradients, straight away their
// divergence (the adjoint of the circular forward differences), and the real
// transform of each divergence row while it is still in cache. Only three rows of
// gradients per channel are ever held, so the fields h and v never exist as whole
// images; the band's first row needs the row above it, which is computed once
// more here (and wraps to the last row for the first band).
template <int CH>
void divergenceBand(const Workspace& w, int first, int last, float threshold)
{
    const int cols = w.cols;
    const size_t stride = alignedFloats(size_t(cols));
    float* scratch = threadScratch(size_t(3 * CH) * stride);
    float* h[CH];
    float* v[CH];
    float* vAbove[CH];
    for (int k = 0; k < CH; ++k) {
        h[k] = scratch + size_t(k) * stride;
        v[k] = scratch + size_t(CH + k) * stride;
        vAbove[k] = scratch + size_t(2 * CH + k) * stride;
    }
    thresholdedGradients<CH>(w, first == 0 ? w.rows - 1 : first - 1, threshold, h, vAbove);
    for (int y = first; y < last; ++y) {
        thresholdedGradients<CH>(w, y, threshold, h, v);
        for (int k = 0; k < CH; ++k) {
            float* g = w.spectrum(k) + size_t(y) * w.spectrumRow;
            divergenceRow(h[k], v[k], vAbove[k], cols, g);
            fftwf_execute_dft_r2c(w.rowForward, g, reinterpret_cast<fftwf_complex*>(g));
        }
        std::swap(v, vAbove);
    }
}

// A complex value moved as one 8-byte word.
struct Complex {
    float re, im;
};

// Copies `width` columns of `rows` complex values, starting at `source` with rows
// `rowStride` complex values apart, into contiguous columns `columnStride` apart.
void gatherColumns(const float* source, size_t rowStride, int rows, int width,
                   size_t columnStride, fftwf_complex* columns)
{
    const auto* in = reinterpret_cast<const Complex*>(source);
    auto* out = reinterpret_cast<Complex*>(columns);
    for (int l = 0; l < rows; ++l) {
        const Complex* row = in + size_t(l) * rowStride;
        for (int j = 0; j < width; ++j)
            out[size_t(j) * columnStride + size_t(l)] = row[j];
    }
}

void scatterColumns(const fftwf_complex* columns, size_t columnStride, int rows, int width,
                    size_t rowStride, float* destination)
{
    const auto* in = reinterpret_cast<const Complex*>(columns);
    auto* out = reinterpret_cast<Complex*>(destination);
    for (int l = 0; l < rows; ++l) {
        Complex* row = out + size_t(l) * rowStride;
        for (int j = 0; j < width; ++j)
            row[j] = in[size_t(j) * columnStride + size_t(l)];
    }
}

// What the column pass does with a block once its columns are transformed.
enum class ColumnStep {
    StoreInputSpectra, // first pass: keep the input's spectra
    Solve,             // every iteration: the quadratic step, then back
};

// One column of the quadratic step: g = (f + β·g)·factor, complex g and f.
__attribute__((noinline)) void solveColumn(float* __restrict g, const float* __restrict f,
                                           const float* __restrict factor, int rows, float beta)
{
    for (int l = 0; l < rows; ++l) {
        g[2 * l] = (f[2 * l] + beta * g[2 * l]) * factor[l];
        g[2 * l + 1] = (f[2 * l + 1] + beta * g[2 * l + 1]) * factor[l];
    }
}

// The column pass for one block of up to eight spectrum columns, every channel.
// Solve: S^ = (F + β·G^) / (1 + β·D) with D = |Fx|² + |Fy|², real and the same
// for every channel, so its reciprocal (with the 1/N of the unnormalised backward
// transform folded in) is formed once per element for all channels.
void columnBlock(const Workspace& w, int block, ColumnStep step, float beta, float scale)
{
    const int first = block * kBlockColumns;
    const int width = std::min(kBlockColumns, w.half - first);
    const int rows = w.rows;
    const size_t columnFloats = 2 * w.columnStride;
    float* data = threadScratch(size_t(kBlockColumns) * columnFloats * 2);
    float* factor = data + size_t(kBlockColumns) * columnFloats;
    const bool narrow = width < kBlockColumns;
    const fftwf_plan forward = narrow ? w.lastForward : w.blockForward;
    const fftwf_plan backward = narrow ? w.lastBackward : w.blockBackward;
    auto* complexData = reinterpret_cast<fftwf_complex*>(data);

    if (step == ColumnStep::Solve) {
        for (int j = 0; j < width; ++j) {
            const float dx = w.dx[size_t(first + j)];
            float* f = factor + size_t(j) * w.columnStride;
            for (int l = 0; l < rows; ++l)
                f[l] = scale / (1.0f + beta * (dx + w.dy[size_t(l)]));
        }
    }
    for (int k = 0; k < w.ch; ++k) {
        gatherColumns(w.spectrum(k) + 2 * size_t(first), w.spectrumRow / 2, rows, width,
                      w.columnStride, complexData);
        fftwf_execute_dft(forward, complexData, complexData);
        float* stored = w.inputSpectrum(block, k);
        if (step == ColumnStep::StoreInputSpectra) {
            std::memcpy(stored, data, sizeof(float) * size_t(width) * columnFloats);
            continue;
        }
        if (block == 0) {
            // A divergence sums to zero, so its zero-frequency coefficient is pure
            // rounding error; multiplied by β (up to 100000) it would shift the
            // channel's mean. Dropping it keeps every mean where it was.
            data[0] = 0.0f;
            data[1] = 0.0f;
        }
        for (int j = 0; j < width; ++j) {
            float* g = data + size_t(j) * columnFloats;
            const float* fk = stored + size_t(j) * columnFloats;
            const float* f = factor + size_t(j) * w.columnStride;
            solveColumn(g, fk, f, rows, beta);
        }
        fftwf_execute_dft(backward, complexData, complexData);
        scatterColumns(complexData, w.columnStride, rows, width, w.spectrumRow / 2,
                       w.spectrum(k) + 2 * size_t(first));
    }
}

void columnPass(const Workspace& w, ColumnStep step, float beta, float scale)
{
    parallelFor(size_t(w.blocks),
                [&](size_t block) { columnBlock(w, int(block), step, beta, scale); });
}

// 4·sin²(π·k/n): |1 − e^(−2πik/n)|², the squared magnitude of the spectrum of a
// circular forward difference along a side of n samples.
float differencePower(int k, int n)
{
    const double s = std::sin(M_PI * double(k) / double(n));
    return float(4.0 * s * s);
}

} // namespace

std::vector<float> betaSchedule(float lambda, float kappa)
{
    if (!std::isfinite(lambda) || !(lambda > 0.0f)) {
        cv::error(cv::Error::StsOutOfRange,
                  "the smoothing weight lambda must be a finite number above 0, got "
                      + std::to_string(lambda),
                  "quenzaSmoothingGold", __FILE__, __LINE__);
    }
    if (!std::isfinite(kappa) || !(kappa > 1.0f)) {
        cv::error(cv::Error::StsOutOfRange,
                  "the updating weight kappa must be a finite number above 1, got "
                      + std::to_string(kappa),
                  "quenzaSmoothingGold", __FILE__, __LINE__);
    }
    std::vector<float> betas;
    for (float beta = lambda; beta < kBetaStop;) {
        if (betas.size() == kMaxIterations) {
            cv::error(cv::Error::StsOutOfRange,
                      "the updating weight kappa is too close to 1: the schedule would take more "
                      "than " + std::to_string(kMaxIterations) + " iterations",
                      "quenzaSmoothingGold", __FILE__, __LINE__);
        }
        betas.push_back(beta);
        beta *= kappa; // with κ within a hair of 1 this may even round back to β
    }
    return betas;
}

float solverProgress(float beta, float lambda, float kappa, bool prefiltered)
{
    const float logKappa = std::log(kappa);
    const float start = std::log(lambda) / logKappa;
    const float span = std::log(kBetaStop) / logKappa - start;
    const float done = (std::log(beta) / logKappa - start) / span;
    return prefiltered ? (done * 0.6f + 0.4f) * 100.0f : done * 100.0f;
}

void quenzaSmoothingGold(cv::Mat& output, const cv::Mat& input, float lambda, float kappa,
                         ProgressCell* progress, bool prefiltered, const StopFlag* stop)
{
    checkInputType(input);
    if (input.empty()) {
        cv::error(cv::Error::StsBadArg, "the image to smooth has no pixels", "quenzaSmoothingGold",
                  __FILE__, __LINE__);
    }
    const std::vector<float> betas = betaSchedule(lambda, kappa);
    const CpuRunSlot slot;

    Workspace w;
    w.rows = input.rows;
    w.cols = input.cols;
    w.ch = input.channels();
    w.half = w.cols / 2 + 1;
    w.imageRow = alignedFloats(size_t(w.cols));
    w.spectrumRow = alignedFloats(2 * size_t(w.half));
    w.planeFloats = w.imageRow * size_t(w.rows);
    w.spectrumFloats = w.spectrumRow * size_t(w.rows);
    w.columnStride = alignedFloats(2 * size_t(w.rows)) / 2;
    w.blocks = (w.half + kBlockColumns - 1) / kBlockColumns;
    w.rowForward = rowForwardPlan(w.cols);
    w.rowBackward = rowBackwardPlan(w.cols);
    const int lastWidth = w.half - (w.blocks - 1) * kBlockColumns;
    const int stride = int(w.columnStride);
    w.blockForward = columnPlan(w.rows, kBlockColumns, stride, FFTW_FORWARD);
    w.blockBackward = columnPlan(w.rows, kBlockColumns, stride, FFTW_BACKWARD);
    w.lastForward = columnPlan(w.rows, lastWidth, stride, FFTW_FORWARD);
    w.lastBackward = columnPlan(w.rows, lastWidth, stride, FFTW_BACKWARD);
    w.estimate = allocateFloats(w.planeFloats * size_t(w.ch));
    w.spectra = allocateFloats(w.spectrumFloats * size_t(w.ch));
    w.inputSpectra = allocateFloats(size_t(w.blocks) * size_t(w.ch) * kBlockColumns
                                    * w.columnStride * 2);
    w.dx.resize(size_t(w.half));
    w.dy.resize(size_t(w.rows));
    for (int k = 0; k < w.half; ++k)
        w.dx[size_t(k)] = differencePower(k, w.cols);
    for (int l = 0; l < w.rows; ++l)
        w.dy[size_t(l)] = differencePower(l, w.rows);

    // S starts as the input, split into planes; the input's spectra are formed
    // once and only read afterwards.
    const cv::Mat image = input.isContinuous() ? input : input.clone();
    forEachBand(w.rows, [&](int first, int last) {
        for (int y = first; y < last; ++y) {
            const float* in = image.ptr<float>(y);
            for (int k = 0; k < w.ch; ++k) {
                float* s = w.plane(k) + size_t(y) * w.imageRow;
                float* f = w.spectrum(k) + size_t(y) * w.spectrumRow;
                for (int x = 0; x < w.cols; ++x)
                    s[x] = in[size_t(x) * w.ch + k];
                std::memcpy(f, s, sizeof(float) * size_t(w.cols));
                fftwf_execute_dft_r2c(w.rowForward, f, reinterpret_cast<fftwf_complex*>(f));
            }
        }
    });
    columnPass(w, ColumnStep::StoreInputSpectra, 0.0f, 0.0f);

    const float scale = 1.0f / float(size_t(w.rows) * size_t(w.cols));
    for (const float beta : betas) {
        throwIfStopRequested(stop);
        reportProgress(progress, solverProgress(beta, lambda, kappa, prefiltered));
        const float threshold = lambda / beta;

        forEachBand(w.rows, [&](int first, int last) {
            if (w.ch == 3)
                divergenceBand<3>(w, first, last, threshold);
            else
                divergenceBand<1>(w, first, last, threshold);
        });
        columnPass(w, ColumnStep::Solve, beta, scale);
        forEachBand(w.rows, [&](int first, int last) {
            for (int y = first; y < last; ++y)
                for (int k = 0; k < w.ch; ++k) {
                    auto* g = reinterpret_cast<fftwf_complex*>(w.spectrum(k)
                                                               + size_t(y) * w.spectrumRow);
                    fftwf_execute_dft_c2r(w.rowBackward, g, w.plane(k) + size_t(y) * w.imageRow);
                }
        });
    }

    // Give the spectra back before the interleaved result is allocated, so that
    // the call's peak is the planes plus the spectra, not all of them at once.
    w.spectra.reset();
    w.inputSpectra.reset();
    cv::Mat result(w.rows, w.cols, input.type());
    forEachBand(w.rows, [&](int first, int last) {
        for (int y = first; y < last; ++y) {
            float* out = result.ptr<float>(y);
            for (int k = 0; k < w.ch; ++k) {
                const float* s = w.plane(k) + size_t(y) * w.imageRow;
                for (int x = 0; x < w.cols; ++x)
                    out[size_t(x) * w.ch + k] = s[x];
            }
        }
    });
    output = result;
}

} // namespace quenza
