// The CPU sparse-gradient solver: single precision, circular differences, real
// transforms over planar channels, exact quadratic solve in the spectrum.
#include "engine/cpu/quenzaSmoothing_gold.h"

#include "engine/cpu/lane_fft.h"
#include "engine/cpu/spectral_kernels.h"
#include "engine/cpu/worker_pool.h"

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
// text, which names the input as the solver's interface documents it.
void checkInputType(const cv::Mat& input)
{
    if (input.type() != CV_32F && input.type() != CV_32FC3)
        CV_Error(cv::Error::StsAssert, "h_Data.type() == CV_32F || h_Data.type() == CV_32FC3");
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
        CV_Error(cv::Error::StsNoMem,
                 "cannot allocate a transform buffer of " + std::to_string(count) + " floats");
    }
#ifdef MADV_HUGEPAGE
    if (large)
        madvise(memory, bytes / hugePage * hugePage, MADV_HUGEPAGE);
#endif
    return FloatBuffer(static_cast<float*>(memory));
}

// Rows, planes and blocks start at multiples of 64 bytes: the kernels load and
// store them 32 bytes at a time, and write whole 64-byte lines past the caches.
size_t alignedFloats(size_t count) { return (count + 15) / 16 * 16; }

// A stride for rows or planes of `count` floats that is not a multiple of 4 KiB.
// The passes read and write rows and planes at equal offsets; were those a
// multiple of 4 KiB apart, the processor would take many loads as dependent on
// earlier stores to other rows and make them wait.
size_t staggeredFloats(size_t count)
{
    const size_t aligned = alignedFloats(count);
    return aligned % 1024 == 0 ? aligned + 16 : aligned;
}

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

// Rows per work item of the row passes: a multiple of the 16 rows the row
// transforms take at once, large enough that the fused pass's extra first row
// costs little, small enough to balance two to a few threads.
constexpr int kBandRows = 32;
constexpr int kRowGroup = 2 * kLanes;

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
// step) and a complex transform of every one of those columns. Spectra are kept
// in split form and in blocks of eight columns, each block's rows one after the
// other, so that the column transforms run in place on eight columns at once,
// one per vector lane. Rows are transformed sixteen at a time inside the passes
// that write or read them, while they are in cache.
struct Workspace {
    int rows = 0, cols = 0, ch = 0;
    int half = 0;               // complex values of a row's half spectrum: cols/2 + 1
    int blocks = 0;             // column blocks of eight: ⌈half / 8⌉
    size_t imageRow = 0;        // floats per row of an estimate plane
    size_t blockFloats = 0;     // floats between two blocks of a spectrum
    size_t planeFloats = 0;     // floats between two estimate planes
    FloatBuffer estimate;       // S, ch planes of rows × cols
    FloatBuffer spectra;        // per channel, block by block, real then imaginary parts
    FloatBuffer inputSpectra;   // the input's spectra, block by block, channel by channel
    FloatBuffer dx;             // |Fx|² per spectrum column, zero beyond half
    std::vector<float> dy;      // |Fy|² per spectrum row
    const SpectralKernels* kernels = nullptr;
    LaneFftView rowPlan{}, columnPlan{};

    float* plane(int k) const { return estimate.get() + size_t(k) * planeFloats; }
    // Block `block` of channel k's spectrum (real parts; the imaginary parts
    // follow at imaginaryOffset()), and the same block of the input's spectrum.
    float* spectrumBlock(int k, int block) const
    {
        return spectra.get() + (size_t(k) * size_t(blocks) + size_t(block)) * blockFloats;
    }
    float* inputSpectrumBlock(int k, int block) const
    {
        return inputSpectra.get() + (size_t(block) * size_t(ch) + size_t(k)) * blockFloats;
    }
    // The parts are not a multiple of 4 KiB apart (see staggeredFloats).
    size_t imaginaryOffset() const { return kLanes * size_t(rows) + 64; }
    // Scratch of the row kernels and of the column kernels.
    size_t rowScratchFloats() const { return kernelScratchFloats(cols); }
    size_t columnScratchFloats() const { return kernelScratchFloats(rows); }
};

// The half spectra of rows [first, last) of channel k, read from `source` (rows
// `stride` floats apart), into the channel's spectrum blocks: one row transform
// for up to sixteen rows.
void forwardRowGroup(const Workspace& w, int k, const float* source, size_t stride, int first,
                     int last, float* scratch)
{
    const float* in[kRowGroup];
    for (int y = first; y < last; ++y)
        in[y - first] = source + size_t(y - first) * stride;
    float* re = w.spectrumBlock(k, 0) + size_t(first) * kLanes;
    w.kernels->forwardRows(w.rowPlan, last - first, in, re, re + w.imaginaryOffset(),
                           w.blockFloats, w.blocks, scratch);
}

template <int CH>
void thresholdedGradients(const Workspace& w, int y, float threshold, float* const* h,
                          float* const* v)
{
    const size_t row = size_t(y) * w.imageRow;
    const size_t below = size_t(y + 1 == w.rows ? 0 : y + 1) * w.imageRow;
    if constexpr (CH == 3) {
        w.kernels->thresholdedGradients3(w.plane(0) + row, w.plane(1) + row, w.plane(2) + row,
                                         w.plane(0) + below, w.plane(1) + below,
                                         w.plane(2) + below, w.cols, threshold, h[0], h[1], h[2],
                                         v[0], v[1], v[2]);
    } else {
        w.kernels->thresholdedGradients1(w.plane(0) + row, w.plane(0) + below, w.cols, threshold,
                                         h[0], v[0]);
    }
}

// One fused pass per band of rows: thresholded gradients, straight away their
// divergence (the adjoint of the circular forward differences), and the real
// transform of each group of sixteen divergence rows while they are in cache.
// Only three rows of gradients per channel are ever held, so the fields h and v
// never exist as whole images; the band's first row needs the row above it,
// which is computed once more here (and wraps to the last row for the first band).
template <int CH>
void divergenceBand(const Workspace& w, int first, int last, float threshold)
{
    const int cols = w.cols;
    const size_t stride = staggeredFloats(size_t(cols));
    float* scratch = threadScratch(size_t(3 * CH + CH * kRowGroup) * stride
                                   + w.rowScratchFloats());
    float* h[CH];
    float* v[CH];
    float* vAbove[CH];
    for (int k = 0; k < CH; ++k) {
        h[k] = scratch + size_t(k) * stride;
        v[k] = scratch + size_t(CH + k) * stride;
        vAbove[k] = scratch + size_t(2 * CH + k) * stride;
    }
    float* divergence = scratch + size_t(3 * CH) * stride;
    float* fftScratch = divergence + size_t(CH * kRowGroup) * stride;
    const auto groupRow = [&](int k, int r) {
        return divergence + (size_t(k) * kRowGroup + size_t(r)) * stride;
    };

    thresholdedGradients<CH>(w, first == 0 ? w.rows - 1 : first - 1, threshold, h, vAbove);
    for (int group = first; group < last; group += kRowGroup) {
        const int groupEnd = std::min(last, group + kRowGroup);
        for (int y = group; y < groupEnd; ++y) {
            thresholdedGradients<CH>(w, y, threshold, h, v);
            for (int k = 0; k < CH; ++k)
                w.kernels->divergenceRow(h[k], v[k], vAbove[k], cols, groupRow(k, y - group));
            std::swap(v, vAbove);
        }
        for (int k = 0; k < CH; ++k)
            forwardRowGroup(w, k, groupRow(k, 0), stride, group, groupEnd, fftScratch);
    }
}

// S from its spectra for rows [first, last), sixteen rows per transform.
void backwardBand(const Workspace& w, int first, int last)
{
    float* scratch = threadScratch(w.rowScratchFloats());
    for (int group = first; group < last; group += kRowGroup) {
        const int groupEnd = std::min(last, group + kRowGroup);
        for (int k = 0; k < w.ch; ++k) {
            float* out[kRowGroup];
            for (int y = group; y < groupEnd; ++y)
                out[y - group] = w.plane(k) + size_t(y) * w.imageRow;
            const float* re = w.spectrumBlock(k, 0) + size_t(group) * kLanes;
            w.kernels->backwardRows(w.rowPlan, groupEnd - group, re, re + w.imaginaryOffset(),
                                    w.blockFloats, out, scratch);
        }
    }
}

// What the column pass does with a block once its columns are transformed.
enum class ColumnStep {
    StoreInputSpectra, // first pass: keep the input's spectra
    Solve,             // every iteration: the quadratic step, then back
};

// The column pass: eight spectrum columns at a time, every channel.
// Solve: S^ = (F + β·G^) / (1 + β·D) with D = |Fx|² + |Fy|², real and the same
// for every channel; the 1/N of the unnormalised backward transforms is folded
// into the same factor. A divergence sums to zero, so its zero-frequency
// coefficient is pure rounding error; multiplied by β (up to 100000) it would
// shift the channel's mean, so the kernel drops it and every mean stays where it
// was.
void columnPass(const Workspace& w, ColumnStep step, float beta, float scale)
{
    // Two blocks per item (enough items to balance a few threads); each block's
    // factors are formed once for all its channels.
    const size_t pairs = size_t((w.blocks + 1) / 2);
    parallelFor(pairs, [&](size_t pair) {
        const int firstBlock = 2 * int(pair);
        const int endBlock = std::min(w.blocks, firstBlock + 2);
        const size_t factorFloats = kLanes * size_t(w.rows);
        float* scratch = threadScratch(w.columnScratchFloats() + 2 * factorFloats);
        float* factors = scratch + w.columnScratchFloats();
        if (step == ColumnStep::Solve) {
            for (int block = firstBlock; block < endBlock; ++block)
                w.kernels->columnFactors(w.columnPlan, w.dx.get() + size_t(block) * kLanes,
                                         w.dy.data(), beta, scale,
                                         factors + size_t(block - firstBlock) * factorFloats);
        }
        for (int k = 0; k < w.ch; ++k) {
            for (int block = firstBlock; block < endBlock; ++block) {
                float* re = w.spectrumBlock(k, block);
                float* im = re + w.imaginaryOffset();
                float* inputRe = w.inputSpectrumBlock(k, block);
                float* inputIm = inputRe + w.imaginaryOffset();
                if (step == ColumnStep::StoreInputSpectra) {
                    w.kernels->storeColumns(w.columnPlan, re, im, inputRe, inputIm, scratch);
                } else {
                    w.kernels->solveColumns(w.columnPlan, re, im, inputRe, inputIm,
                                            factors + size_t(block - firstBlock) * factorFloats,
                                            beta, block == 0, scratch);
                }
            }
        }
    });
}

// 4·sin²(π·k/n): |1 − e^(−2πik/n)|², the squared magnitude of the spectrum of a
// circular forward difference along a side of n samples.
float differencePower(int k, int n)
{
    const double s = std::sin(M_PI * double(k) / double(n));
    return float(4.0 * s * s);
}

} // namespace

void quenzaSmoothingGold(cv::Mat& output, const cv::Mat& input, float lambda, float kappa,
                         ProgressCell* progress, bool prefiltered, const StopFlag* stop)
{
    checkInputType(input);
    if (input.empty()) {
        CV_Error(cv::Error::StsBadArg, "the image to smooth has no pixels");
    }
    const std::vector<float> betas = betaSchedule(lambda, kappa);
    const CpuRunSlot slot;

    Workspace w;
    w.rows = input.rows;
    w.cols = input.cols;
    w.ch = input.channels();
    w.half = w.cols / 2 + 1;
    w.blocks = (w.half + kLanes - 1) / kLanes;
    w.imageRow = staggeredFloats(size_t(w.cols));
    w.blockFloats = staggeredFloats(2 * w.imaginaryOffset());
    w.planeFloats = staggeredFloats(w.imageRow * size_t(w.rows));
    w.kernels = &spectralKernels();
    const LaneFftPlan rowPlan(w.cols);
    const LaneFftPlan columnPlan(w.rows);
    w.rowPlan = rowPlan.view();
    w.columnPlan = columnPlan.view();
    w.estimate = allocateFloats(w.planeFloats * size_t(w.ch));
    w.spectra = allocateFloats(w.blockFloats * size_t(w.blocks) * size_t(w.ch));
    w.inputSpectra = allocateFloats(w.blockFloats * size_t(w.blocks) * size_t(w.ch));
    w.dx = allocateFloats(size_t(w.blocks) * kLanes);
    std::fill(w.dx.get(), w.dx.get() + size_t(w.blocks) * kLanes, 0.0f);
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
                for (int x = 0; x < w.cols; ++x)
                    s[x] = in[size_t(x) * w.ch + k];
            }
        }
        float* scratch = threadScratch(w.rowScratchFloats());
        for (int group = first; group < last; group += kRowGroup) {
            const int groupEnd = std::min(last, group + kRowGroup);
            for (int k = 0; k < w.ch; ++k)
                forwardRowGroup(w, k, w.plane(k) + size_t(group) * w.imageRow, w.imageRow, group,
                                groupEnd, scratch);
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
        forEachBand(w.rows, [&](int first, int last) { backwardBand(w, first, last); });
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
