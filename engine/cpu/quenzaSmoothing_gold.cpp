// The CPU sparse-gradient solver: single precision, circular differences, real
// transforms over planar channels, exact quadratic solve in the spectrum, S and
// its spectrum in one field.
#include "engine/cpu/quenzaSmoothing_gold.h"

#include "engine/cpu/lane_fft.h"
#include "engine/cpu/spectral_kernels.h"
#include "engine/cpu/worker_pool.h"
#include "engine/common/image_formats.h"

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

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

// Rows, regions and blocks start at multiples of 64 bytes: the kernels load and
// store them 32 bytes at a time, and a row never shares a cache line with another.
//
// The kernels write with ordinary stores. S and its spectrum take each other's
// place, so what a row transform writes lies in lines it has just read; stores
// past the caches would first have to push those lines out.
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

// Rows per work item of the row passes: a multiple of the sixteen rows the row
// transforms take at once, large enough that the fused pass's extra first row
// and the two halo rows kept per band cost little, small enough to balance two
// to a few threads.
constexpr int kBandRows = 64;
static_assert(kBandRows % kGroupRows == 0, "bands are made of whole groups of rows");

// The working state of one call. Channels are separate planes, so every
// per-pixel loop runs over contiguous floats.
//
// Each two-dimensional transform is composed of one-dimensional ones: a real
// transform of every row (the input and S are real, so a row's spectrum is kept
// as its non-redundant half, cols/2 + 1 complex values, which halves every later
// step) and a complex transform of every one of those columns, eight columns at
// once, one per vector lane. Rows are transformed sixteen at a time inside the
// passes that write or read them, while they are in cache.
//
// S and its spectrum share one field, in place: the field is cut into regions,
// one per group of sixteen rows and channel, each large enough for the group's
// rows of S and for their half spectra in blocks of eight columns (real parts,
// then imaginary parts, of the sixteen rows). A row transform reads a group's
// rows whole before it writes, so each pass turns a group from one form into
// the other where it lies; the column step gathers a block's chunks from every
// region of a channel. The input's spectra are kept apart, block by block.
//
// Bytes per padded pixel and channel, all released by the end of the call:
//   field            4 (S or its spectrum; rows rounded up to blocks of eight
//                      spectrum columns: 4·(cols + 16)/cols)
//   input spectra    4 (blocks of eight columns and a gap: 4·(1 + 16/cols + 8/rows))
//   halo             2 rows of S per band of 64 rows: 4·2/64 = 0.125
// and, per thread, a few rows of scratch kept between calls.
struct Workspace {
    int rows = 0, cols = 0, ch = 0;
    bool greyOfThree = false;   // one channel standing for three equal ones
    int half = 0;               // complex values of a row's half spectrum: cols/2 + 1
    int blocks = 0;             // column blocks of eight: ⌈half / 8⌉
    int bands = 0;              // ⌈rows / kBandRows⌉
    size_t rowStride = 0;       // floats between two rows of S in a region: blocks · 16
    size_t regionFloats = 0;    // floats between two regions
    size_t imaginaryOffset = 0; // floats from the real to the imaginary parts of an input block
    size_t blockFloats = 0;     // floats between two blocks of the input's spectra
    FloatBuffer field;          // S or its half spectra, region by region
    FloatBuffer inputSpectra;   // the input's spectra, block by block, channel by channel
    FloatBuffer halo;           // per band: its first and its last row of S, every channel
    FloatBuffer dx;             // |Fx|² per spectrum column, zero beyond half
    std::vector<float> dy;      // |Fy|² per spectrum row
    const SpectralKernels* kernels = nullptr;
    LaneFftView rowPlan{}, columnPlan{};

    int bandFirst(int band) const { return band * kBandRows; }
    int bandEnd(int band) const { return std::min(rows, (band + 1) * kBandRows); }
    // The region of channel k for the group of rows that starts at row `first`
    // (a multiple of 16): S rows `rowStride` floats apart, or the group's half
    // spectra, block b's real parts at b·256, its imaginary parts at b·256 + 128.
    float* region(int k, int first) const
    {
        return field.get() + (size_t(first / kGroupRows) * size_t(ch) + size_t(k)) * regionFloats;
    }
    float* row(int k, int y) const
    {
        return region(k, y - y % kGroupRows) + size_t(y % kGroupRows) * rowStride;
    }
    // A band's first (0) or last (1) row of S as the last backward pass left it.
    float* haloRow(int band, int which, int k) const
    {
        return halo.get() + ((size_t(band) * 2 + size_t(which)) * size_t(ch) + size_t(k)) * rowStride;
    }
    // Block `block` of the input's spectrum of channel k (real parts; the
    // imaginary parts follow at imaginaryOffset).
    float* inputSpectrumBlock(int k, int block) const
    {
        return inputSpectra.get() + (size_t(block) * size_t(ch) + size_t(k)) * blockFloats;
    }
    // Scratch of the row kernels and of the column kernels.
    size_t rowScratchFloats() const { return kernelScratchFloats(cols); }
    size_t columnScratchFloats() const { return kernelScratchFloats(rows); }
};

// Floats per block of a region's spectrum, and from its real to its imaginary parts.
constexpr size_t kRegionBlockFloats = 2 * kGroupRows * kLanes;
constexpr size_t kRegionImaginary = kGroupRows * kLanes;

template <class Body>
void forEachBand(const Workspace& w, const Body& body)
{
    parallelFor(size_t(w.bands), [&](size_t band) {
        body(w.bandFirst(int(band)), w.bandEnd(int(band)), int(band));
    });
}

// Keeps a band's first and last row of S, which its neighbours read while the
// band turns its own rows into spectra.
void keepHalo(const Workspace& w, int band, int first, int end)
{
    for (int k = 0; k < w.ch; ++k) {
        std::copy_n(w.row(k, first), w.cols, w.haloRow(band, 0, k));
        std::copy_n(w.row(k, end - 1), w.cols, w.haloRow(band, 1, k));
    }
}

// S = I for rows [first, end): samples as they are, or bytes × 1/255 in single
// precision, the value convertTo gives them with that scale.
template <class Sample>
void loadRows(const Workspace& w, const cv::Mat& image, int first, int end)
{
    for (int y = first; y < end; ++y) {
        const Sample* in = image.ptr<Sample>(y);
        for (int k = 0; k < w.ch; ++k) {
            float* s = w.row(k, y);
            for (int x = 0; x < w.cols; ++x) {
                if constexpr (std::is_same_v<Sample, float>)
                    s[x] = in[size_t(x) * size_t(w.ch) + size_t(k)];
                else
                    s[x] = float(in[size_t(x) * size_t(w.ch) + size_t(k)]) * kByteToUnit;
            }
        }
    }
}

// The half spectra of the group of rows [first, end) of channel k, read from
// `rows`, into the group's region (in place when `rows` are that region's).
void forwardGroup(const Workspace& w, int k, const float* const* rows, int first, int end,
                  float* scratch)
{
    float* re = w.region(k, first);
    w.kernels->forwardRows(w.rowPlan, end - first, rows, re, re + kRegionImaginary,
                           kRegionBlockFloats, w.blocks, scratch);
}

// One row of the threshold step with its divergence, every channel (see
// SpectralKernels::thresholdRow3).
template <int CH, bool Grey>
void thresholdRow(const Workspace& w, const float* const* a, const float* const* b,
                  float threshold, float* const* vAbove, float* const* g)
{
    if constexpr (CH == 3)
        w.kernels->thresholdRow3(a, b, w.cols, threshold, vAbove, g, nullptr);
    else if constexpr (Grey)
        w.kernels->thresholdRowGrey(a, b, w.cols, threshold, vAbove, g, nullptr);
    else
        w.kernels->thresholdRow1(a, b, w.cols, threshold, vAbove, g, nullptr);
}

// One fused pass per band of rows: thresholded gradients, in the same sweep their
// divergence (the adjoint of the circular forward differences), and the real
// transform of each group of sixteen divergence rows while they are in cache,
// written over the group's rows of S, which nothing needs any more. Only the row
// above's v is held, so the fields h and v never exist as whole images. The
// band's first row needs the row above it, and its last row the row below:
// those come from the neighbouring bands' halo rows, since the neighbours may
// already have turned theirs into spectra.
template <int CH, bool Grey>
void divergenceBand(const Workspace& w, int band, int first, int end, float threshold)
{
    const int cols = w.cols;
    const size_t stride = staggeredFloats(size_t(cols));
    float* scratch = threadScratch(size_t(2 * CH + CH * kGroupRows) * stride
                                   + w.rowScratchFloats());
    float* vAbove[CH];
    float* junk[CH];
    const float* above[CH]; // the row above the band
    const float* below[CH]; // the row below the band
    const int bandAbove = band == 0 ? w.bands - 1 : band - 1;
    const int bandBelow = band + 1 == w.bands ? 0 : band + 1;
    for (int k = 0; k < CH; ++k) {
        vAbove[k] = scratch + size_t(k) * stride;
        junk[k] = scratch + size_t(CH + k) * stride;
        above[k] = w.haloRow(bandAbove, 1, k);
        below[k] = w.haloRow(bandBelow, 0, k);
        std::fill_n(vAbove[k], cols, 0.0f);
    }
    float* divergence = scratch + size_t(2 * CH) * stride;
    float* fftScratch = divergence + size_t(CH * kGroupRows) * stride;
    const auto groupRow = [&](int k, int r) {
        return divergence + (size_t(k) * kGroupRows + size_t(r)) * stride;
    };

    // The row above the band: only its v is wanted.
    const float* a[CH];
    const float* b[CH];
    float* g[CH];
    for (int k = 0; k < CH; ++k)
        b[k] = w.row(k, first);
    thresholdRow<CH, Grey>(w, above, b, threshold, vAbove, junk);
    for (int group = first; group < end; group += kGroupRows) {
        const int groupEnd = std::min(end, group + kGroupRows);
        for (int y = group; y < groupEnd; ++y) {
            for (int k = 0; k < CH; ++k) {
                a[k] = w.row(k, y);
                b[k] = y + 1 < end ? w.row(k, y + 1) : below[k];
                g[k] = groupRow(k, y - group);
            }
            thresholdRow<CH, Grey>(w, a, b, threshold, vAbove, g);
        }
        for (int k = 0; k < CH; ++k) {
            const float* rows[kGroupRows];
            for (int r = 0; r < groupEnd - group; ++r)
                rows[r] = groupRow(k, r);
            forwardGroup(w, k, rows, group, groupEnd, fftScratch);
        }
    }
}

// S from its spectra for rows [first, end), sixteen rows per transform, in
// place; then the band's halo rows.
void backwardBand(const Workspace& w, int band, int first, int end)
{
    float* scratch = threadScratch(w.rowScratchFloats());
    for (int group = first; group < end; group += kGroupRows) {
        const int groupEnd = std::min(end, group + kGroupRows);
        for (int k = 0; k < w.ch; ++k) {
            float* out[kGroupRows];
            for (int y = group; y < groupEnd; ++y)
                out[y - group] = w.row(k, y);
            const float* re = w.region(k, group);
            w.kernels->backwardRows(w.rowPlan, groupEnd - group, re, re + kRegionImaginary,
                                    kRegionBlockFloats, out, scratch);
        }
    }
    keepHalo(w, band, first, end);
}

// The column pass of an iteration, eight spectrum columns at a time, every
// channel: S^ = (F + β·G^) / (1 + β·D) with D = |Fx|² + |Fy|², real and the same
// for every channel; the 1/N of the unnormalised backward transforms is folded
// into the same factor. A divergence sums to zero, so its zero-frequency
// coefficient is pure rounding error; multiplied by β (up to 100000) it would
// shift the channel's mean, so the kernel drops it and every mean stays where it
// was.
void columnPass(const Workspace& w, float beta, float scale)
{
    // Two blocks per item (enough items to balance a few threads); each block's
    // factors are formed once for all its channels.
    const size_t pairs = size_t((w.blocks + 1) / 2);
    const size_t chunkStride = size_t(w.ch) * w.regionFloats;
    parallelFor(pairs, [&](size_t pair) {
        const int firstBlock = 2 * int(pair);
        const int endBlock = std::min(w.blocks, firstBlock + 2);
        const size_t factorFloats = kLanes * size_t(w.rows);
        float* scratch = threadScratch(w.columnScratchFloats() + 2 * factorFloats);
        float* factors = scratch + w.columnScratchFloats();
        for (int block = firstBlock; block < endBlock; ++block)
            w.kernels->columnFactors(w.columnPlan, w.dx.get() + size_t(block) * kLanes,
                                     w.dy.data(), beta, scale,
                                     factors + size_t(block - firstBlock) * factorFloats);
        for (int k = 0; k < w.ch; ++k) {
            for (int block = firstBlock; block < endBlock; ++block) {
                float* re = w.region(k, 0) + size_t(block) * kRegionBlockFloats;
                const float* inputRe = w.inputSpectrumBlock(k, block);
                w.kernels->solveColumns(w.columnPlan, re, re + kRegionImaginary, chunkStride,
                                        inputRe, inputRe + w.imaginaryOffset,
                                        factors + size_t(block - firstBlock) * factorFloats,
                                        beta, block == 0, scratch);
            }
        }
    });
}

// The input's spectra from S = I: the row transforms into the input's blocks,
// then their column transforms where they lie.
void inputSpectra(const Workspace& w)
{
    forEachBand(w, [&](int first, int end, int) {
        float* scratch = threadScratch(w.rowScratchFloats());
        for (int group = first; group < end; group += kGroupRows) {
            const int groupEnd = std::min(end, group + kGroupRows);
            for (int k = 0; k < w.ch; ++k) {
                const float* rows[kGroupRows];
                for (int y = group; y < groupEnd; ++y)
                    rows[y - group] = w.row(k, y);
                float* re = w.inputSpectrumBlock(k, 0) + size_t(group) * kLanes;
                w.kernels->forwardRows(w.rowPlan, groupEnd - group, rows, re,
                                       re + w.imaginaryOffset, size_t(w.ch) * w.blockFloats,
                                       w.blocks, scratch);
            }
        }
    });
    parallelFor(size_t(w.blocks), [&](size_t block) {
        float* scratch = threadScratch(w.columnScratchFloats());
        for (int k = 0; k < w.ch; ++k) {
            float* re = w.inputSpectrumBlock(k, int(block));
            w.kernels->transform(w.columnPlan, false, re, re + w.imaginaryOffset, scratch);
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

void solve(cv::Mat& output, SolverInput&& input, float lambda, float kappa,
           ProgressCell* progress, bool prefiltered, const StopFlag* stop)
{
    const std::vector<float> betas = betaSchedule(lambda, kappa);
    const CpuRunSlot slot;

    Workspace w;
    w.rows = input.image.rows;
    w.cols = input.image.cols;
    w.ch = input.image.channels();
    w.greyOfThree = input.greyOfThree;
    w.half = w.cols / 2 + 1;
    w.blocks = (w.half + kLanes - 1) / kLanes;
    w.bands = (w.rows + kBandRows - 1) / kBandRows;
    w.rowStride = size_t(w.blocks) * 2 * kLanes;
    w.regionFloats = staggeredFloats(size_t(w.blocks) * kRegionBlockFloats);
    // The parts are not a multiple of 4 KiB apart (see staggeredFloats).
    w.imaginaryOffset = kLanes * size_t(w.rows) + 64;
    w.blockFloats = staggeredFloats(2 * w.imaginaryOffset);
    w.kernels = &spectralKernels();
    const LaneFftPlan rowPlan(w.cols);
    const LaneFftPlan columnPlan(w.rows);
    w.rowPlan = rowPlan.view();
    w.columnPlan = columnPlan.view();
    const int groups = (w.rows + kGroupRows - 1) / kGroupRows;
    // 4·(cols + 16)/cols bytes per pixel and channel, S or its spectrum.
    w.field = allocateFloats(w.regionFloats * size_t(groups) * size_t(w.ch));
    // Two rows per band of 64 rows: 4·2/64 = 0.125 bytes per pixel and channel.
    w.halo = allocateFloats(size_t(w.bands) * 2 * size_t(w.ch) * w.rowStride);
    w.dx = allocateFloats(size_t(w.blocks) * kLanes);
    std::fill(w.dx.get(), w.dx.get() + size_t(w.blocks) * kLanes, 0.0f);
    w.dy.resize(size_t(w.rows));
    for (int k = 0; k < w.half; ++k)
        w.dx[size_t(k)] = differencePower(k, w.cols);
    for (int l = 0; l < w.rows; ++l)
        w.dy[size_t(l)] = differencePower(l, w.rows);

    // S starts as the input, split into planes. The input is given back at once
    // (to the system, when the caller handed over its only reference), before
    // the input's spectra take their share.
    forEachBand(w, [&](int first, int end, int band) {
        if (input.image.depth() == CV_8U)
            loadRows<uchar>(w, input.image, first, end);
        else
            loadRows<float>(w, input.image, first, end);
        keepHalo(w, band, first, end);
    });
    const int type = CV_MAKETYPE(CV_32F, w.ch);
    input.image.release();
    // 4·(1 + 16/cols + 8/rows) bytes per pixel and channel.
    w.inputSpectra = allocateFloats(w.blockFloats * size_t(w.blocks) * size_t(w.ch));
    inputSpectra(w);

    const float scale = 1.0f / float(size_t(w.rows) * size_t(w.cols));
    for (const float beta : betas) {
        throwIfStopRequested(stop);
        reportProgress(progress, solverProgress(beta, lambda, kappa, prefiltered));
        const float threshold = lambda / beta;

        forEachBand(w, [&](int first, int end, int band) {
            if (w.ch == 3)
                divergenceBand<3, false>(w, band, first, end, threshold);
            else if (w.greyOfThree)
                divergenceBand<1, true>(w, band, first, end, threshold);
            else
                divergenceBand<1, false>(w, band, first, end, threshold);
        });
        columnPass(w, beta, scale);
        forEachBand(w, [&](int first, int end, int band) { backwardBand(w, band, first, end); });
    }

    // Give the spectra back before the interleaved result is allocated, so that
    // the call's peak is the field plus the spectra, not all three at once.
    w.inputSpectra.reset();
    w.halo.reset();
    // 4 bytes per pixel and channel, in place of the input's spectra.
    cv::Mat result(w.rows, w.cols, type);
    forEachBand(w, [&](int first, int end, int) {
        for (int y = first; y < end; ++y) {
            float* out = result.ptr<float>(y);
            for (int k = 0; k < w.ch; ++k) {
                const float* s = w.row(k, y);
                for (int x = 0; x < w.cols; ++x)
                    out[size_t(x) * w.ch + k] = s[x];
            }
        }
    });
    output = result;
}

} // namespace

void quenzaSmoothingGold(cv::Mat& output, const cv::Mat& input, float lambda, float kappa,
                         ProgressCell* progress, bool prefiltered, const StopFlag* stop)
{
    checkInputType(input);
    if (input.empty()) {
        CV_Error(cv::Error::StsBadArg, "the image to smooth has no pixels");
    }
    // A second header: the caller keeps its image.
    solve(output, SolverInput{input, false}, lambda, kappa, progress, prefiltered, stop);
}

void quenzaSmoothingGold(cv::Mat& output, SolverInput&& input, float lambda, float kappa,
                         ProgressCell* progress, bool prefiltered, const StopFlag* stop)
{
    const int type = input.image.type();
    CV_Assert(type == CV_8UC1 || type == CV_8UC3 || type == CV_32FC1 || type == CV_32FC3);
    CV_Assert(!input.greyOfThree || input.image.channels() == 1);
    if (input.image.empty()) {
        CV_Error(cv::Error::StsBadArg, "the image to smooth has no pixels");
    }
    solve(output, std::move(input), lambda, kappa, progress, prefiltered, stop);
}

} // namespace quenza
