// The lane-parallel transform kernels against plain double-precision discrete
// Fourier transforms, on both builds of the kernels: the bare transform, the row
// steps (half spectra of real rows and back) and the column steps of the solver.
#include "engine/cpu/lane_fft.h"
#include "engine/cpu/instruction_set.h"
#include "engine/cpu/spectral_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace quenza {
namespace {

using Complex = std::complex<double>;

// The kernels load and store whole lane groups, so their arrays start on 32 bytes.
template <class T>
struct Aligned32 {
    using value_type = T;
    Aligned32() = default;
    template <class U>
    Aligned32(const Aligned32<U>&)
    {
    }
    T* allocate(size_t count)
    {
        const size_t bytes = (count * sizeof(T) + 31) / 32 * 32;
        void* p = std::aligned_alloc(32, bytes == 0 ? 32 : bytes);
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { std::free(p); }
    template <class U>
    bool operator==(const Aligned32<U>&) const
    {
        return true;
    }
    template <class U>
    bool operator!=(const Aligned32<U>&) const
    {
        return false;
    }
};
using Floats = std::vector<float, Aligned32<float>>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
// A value no kernel computes from the test data, to spot stray writes.
const float kSentinel = -12345.5f;

// Selects a build of the kernels for one test and goes back to the automatic
// choice afterwards, so no other test runs on the wrong build.
class ScopedKernelChoice {
public:
    explicit ScopedKernelChoice(KernelChoice path) { setKernelChoice(path); }
    ~ScopedKernelChoice() { setKernelChoice(KernelChoice::Best); }
    ScopedKernelChoice(const ScopedKernelChoice&) = delete;
    ScopedKernelChoice& operator=(const ScopedKernelChoice&) = delete;
};

std::string pathName(KernelChoice path)
{
    return path == KernelChoice::Portable ? "Portable" : "Automatic";
}

// Scratch filled with NaN: a kernel that reads scratch it has not written first
// turns its results into NaN.
Floats poisonedScratch(int n) { return Floats(kernelScratchFloats(n), kNaN); }

Floats randomFloats(size_t count, std::mt19937& rng)
{
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    Floats out(count);
    for (float& v : out)
        v = value(rng);
    return out;
}

// e^(sign·2πi·m/n) for m = 0 … n−1, exact to double precision.
std::vector<Complex> unitRoots(int n, double sign)
{
    std::vector<Complex> roots(static_cast<size_t>(n));
    for (int m = 0; m < n; ++m) {
        const double angle = sign * 2.0 * M_PI * double(m) / double(n);
        roots[size_t(m)] = Complex(std::cos(angle), std::sin(angle));
    }
    return roots;
}

// Σ_j x[j]·e^(sign·2πi·jk/n), unnormalised.
std::vector<Complex> naiveDft(const std::vector<Complex>& x, double sign)
{
    const int n = int(x.size());
    const std::vector<Complex> roots = unitRoots(n, sign);
    std::vector<Complex> out(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        Complex sum = 0.0;
        for (int j = 0; j < n; ++j)
            sum += x[size_t(j)] * roots[size_t((long long)j * k % n)];
        out[size_t(k)] = sum;
    }
    return out;
}

// Lane `lane` of lane-interleaved split data, in the order stored.
std::vector<Complex> laneOf(const Floats& re, const Floats& im, int n, int lane)
{
    std::vector<Complex> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        out[size_t(i)] = Complex(re[size_t(i) * kLanes + size_t(lane)],
                                 im[size_t(i) * kLanes + size_t(lane)]);
    return out;
}

// ‖a − b‖₂, and NaN if any value is NaN so that the comparison fails.
double distance(const std::vector<Complex>& a, const std::vector<Complex>& b)
{
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::norm(a[i] - b[i]);
    return std::sqrt(sum);
}

double norm2(const std::vector<Complex>& a)
{
    double sum = 0.0;
    for (const Complex& v : a)
        sum += std::norm(v);
    return std::sqrt(sum);
}

// The relative error, in the 2-norm, a single-precision transform of length n
// may have. Each pass of radix r rounds every output a few times per input it
// combines (r terms, a twiddle product, the root products), and the passes'
// errors add; the prime factors of n, with radix 4 counting as 2 + 2, sum to the
// combining work. Four units of roundoff per unit of that sum is more than ten
// times the error a correct transform shows on random data, while a wrong
// twiddle, order entry or lane is off by a fraction of the whole signal.
double transformTolerance(int n)
{
    int factorSum = 0;
    int rest = n;
    for (int f = 2; rest > 1; ++f)
        while (rest % f == 0) {
            factorSum += f;
            rest /= f;
        }
    const double unitRoundoff = std::numeric_limits<float>::epsilon() / 2;
    return 4.0 * unitRoundoff * double(factorSum + 1);
}

const int kSizes[] = {1,  2,  3,  5,   6,   7,   8,   12,  16,   45,   47,
                      64, 94, 96, 256, 282, 768, 1000, 1024, 1280, 2048};

const KernelChoice kPaths[] = {KernelChoice::Best, KernelChoice::Portable};

TEST(LaneFftPaths, PortableChoiceSelectsAnotherBuildWhereTheProcessorHasOne)
{
#if defined(__x86_64__)
    // On x86-64 the engine always contains the AVX2 build.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    EXPECT_EQ(bestInstructionSet(), avx2 ? InstructionSet::Avx2 : InstructionSet::Portable);
#endif
    if (bestInstructionSet() == InstructionSet::Portable)
        GTEST_SKIP() << "only the portable build runs on this processor";
    const SpectralKernels* automatic = &spectralKernels();
    const SpectralKernels* portable = nullptr;
    {
        const ScopedKernelChoice path(KernelChoice::Portable);
        EXPECT_EQ(activeInstructionSet(), InstructionSet::Portable);
        portable = &spectralKernels();
    }
    // Otherwise every test below would run the same build twice.
    EXPECT_NE(automatic, portable);
    EXPECT_EQ(&spectralKernels(), automatic);
}

class LaneFftOrder : public ::testing::TestWithParam<int> {};

TEST_P(LaneFftOrder, FrequencyAndPositionAreInversePermutations)
{
    const int n = GetParam();
    const LaneFftPlan plan(n);
    const LaneFftView view = plan.view();
    ASSERT_EQ(view.n, n);
    std::vector<int> seen(size_t(n), 0);
    for (int i = 0; i < n; ++i) {
        const int k = view.frequency[i];
        ASSERT_GE(k, 0) << "position " << i;
        ASSERT_LT(k, n) << "position " << i;
        ++seen[size_t(k)];
        ASSERT_EQ(view.position[k], i) << "frequency " << k;
    }
    for (int k = 0; k < n; ++k)
        EXPECT_EQ(seen[size_t(k)], 1) << "frequency " << k;
    EXPECT_EQ(view.frequency[0], 0) << "the solver's mean sits at position 0";
}

INSTANTIATE_TEST_SUITE_P(Sizes, LaneFftOrder, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "n" + std::to_string(info.param);
                         });

using PathAndSize = std::tuple<KernelChoice, int>;

std::string pathAndSizeName(const ::testing::TestParamInfo<PathAndSize>& info)
{
    return pathName(std::get<0>(info.param)) + "_n" + std::to_string(std::get<1>(info.param));
}

class LaneTransform : public ::testing::TestWithParam<PathAndSize> {};

// The forward transform against the definition, lane by lane; then the backward
// transform of the kernel's own output, which must give n times the signal.
TEST_P(LaneTransform, ForwardMatchesTheDftAndBackwardInvertsIt)
{
    const ScopedKernelChoice path(std::get<0>(GetParam()));
    const int n = std::get<1>(GetParam());
    const LaneFftPlan plan(n);
    const LaneFftView view = plan.view();
    const SpectralKernels& kernels = spectralKernels();

    std::mt19937 rng(1000u + unsigned(n));
    const Floats re0 = randomFloats(size_t(n) * kLanes, rng);
    const Floats im0 = randomFloats(size_t(n) * kLanes, rng);
    Floats re = re0, im = im0;
    Floats scratch = poisonedScratch(n);
    kernels.transform(view, false, re.data(), im.data(), scratch.data());

    const double tolerance = transformTolerance(n);
    for (int lane = 0; lane < kLanes; ++lane) {
        const std::vector<Complex> exact = naiveDft(laneOf(re0, im0, n, lane), -1.0);
        const std::vector<Complex> stored = laneOf(re, im, n, lane);
        std::vector<Complex> byFrequency(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            byFrequency[size_t(view.frequency[i])] = stored[size_t(i)];
        EXPECT_LE(distance(byFrequency, exact), tolerance * norm2(exact)) << "lane " << lane;
    }

    kernels.transform(view, true, re.data(), im.data(), scratch.data());
    for (int lane = 0; lane < kLanes; ++lane) {
        std::vector<Complex> expected = laneOf(re0, im0, n, lane);
        for (Complex& v : expected)
            v *= double(n);
        EXPECT_LE(distance(laneOf(re, im, n, lane), expected), 2 * tolerance * norm2(expected))
            << "lane " << lane;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LaneTransform,
                         ::testing::Combine(::testing::ValuesIn(kPaths), ::testing::ValuesIn(kSizes)),
                         pathAndSizeName);

// Row kernels: `count` rows of length n; the forward kernel fills `extraBlocks`
// blocks beyond those the half spectrum needs.
struct RowCase {
    int n;
    int count;
    int extraBlocks;
};

void PrintTo(const RowCase& c, std::ostream* os)
{
    *os << "n " << c.n << ", " << c.count << " rows, " << c.extraBlocks << " extra blocks";
}

const RowCase kRowCases[] = {
    {1, 1, 0},   {2, 16, 0},  {3, 7, 2},    {7, 9, 0},    {8, 16, 1},     {12, 1, 0},
    {14, 8, 0},  {15, 9, 2},  {45, 16, 0},  {47, 7, 1},   {64, 9, 2},     {96, 16, 0},
    {282, 1, 1}, {768, 9, 0}, {1000, 7, 0}, {1023, 16, 0}, {1280, 16, 2},
};

int blocksFor(int columns) { return (columns + kLanes - 1) / kLanes; }

// Spectrum blocks as the solver keeps them, seen from one group of sixteen rows:
// the group starts kGroupRow rows into each block of kBlockRows rows, so rows
// on either side of the group, and one block past the last, are there to catch
// stray reads (filled with NaN) or stray writes (filled with sentinels).
constexpr int kGroupRow = 3;
constexpr int kBlockRows = 2 * kLanes + 6;
constexpr size_t kBlockStride = size_t(kBlockRows) * kLanes;

size_t blockIndex(int k, int groupRow)
{
    return size_t(k / kLanes) * kBlockStride + size_t(kGroupRow + groupRow) * kLanes +
           size_t(k % kLanes);
}

using PathAndRows = std::tuple<KernelChoice, RowCase>;

std::string pathAndRowsName(const ::testing::TestParamInfo<PathAndRows>& info)
{
    const RowCase& c = std::get<1>(info.param);
    return pathName(std::get<0>(info.param)) + "_n" + std::to_string(c.n) + "_rows" +
           std::to_string(c.count) + "_extra" + std::to_string(c.extraBlocks);
}

class LaneRows : public ::testing::TestWithParam<PathAndRows> {};

// The rows beyond `count` point at NaN: reading one would spread NaN into the
// spectrum of the row sharing its transform. Every value of the blocks the
// kernel must not write keeps its sentinel.
TEST_P(LaneRows, ForwardGivesTheHalfSpectraPaddedWithZeros)
{
    const ScopedKernelChoice path(std::get<0>(GetParam()));
    const RowCase c = std::get<1>(GetParam());
    const int n = c.n;
    const int half = n / 2 + 1;
    const int blocks = blocksFor(half) + c.extraBlocks;
    const LaneFftPlan plan(n);

    std::mt19937 rng(77u * unsigned(n) + unsigned(c.count));
    std::vector<Floats> input(2 * kLanes);
    const float* inputRows[2 * kLanes];
    for (int r = 0; r < 2 * kLanes; ++r) {
        input[size_t(r)] = r < c.count ? randomFloats(size_t(n), rng) : Floats(size_t(n), kNaN);
        inputRows[r] = input[size_t(r)].data();
    }
    Floats re(size_t(blocks + 1) * kBlockStride, kSentinel);
    Floats im = re;
    Floats scratch = poisonedScratch(n);
    const size_t group = size_t(kGroupRow) * kLanes;
    spectralKernels().forwardRows(plan.view(), c.count, inputRows, re.data() + group,
                                  im.data() + group, kBlockStride, blocks, scratch.data());

    const double tolerance = transformTolerance(n);
    for (int r = 0; r < c.count; ++r) {
        std::vector<Complex> signal(static_cast<size_t>(n));
        for (int j = 0; j < n; ++j)
            signal[size_t(j)] = input[size_t(r)][size_t(j)];
        const std::vector<Complex> exact = naiveDft(signal, -1.0);
        const std::vector<Complex> exactHalf(exact.begin(), exact.begin() + half);
        std::vector<Complex> got(static_cast<size_t>(half));
        for (int k = 0; k < half; ++k) {
            got[size_t(k)] = Complex(re[blockIndex(k, r)], im[blockIndex(k, r)]);
            re[blockIndex(k, r)] = im[blockIndex(k, r)] = kSentinel;
        }
        // The half spectrum carries about half the full spectrum's energy.
        EXPECT_LE(distance(got, exactHalf), tolerance * norm2(exact)) << "row " << r;
        for (int k = half; k < blocks * kLanes; ++k) {
            ASSERT_EQ(re[blockIndex(k, r)], 0.0f) << "row " << r << ", padding k " << k;
            ASSERT_EQ(im[blockIndex(k, r)], 0.0f) << "row " << r << ", padding k " << k;
            re[blockIndex(k, r)] = im[blockIndex(k, r)] = kSentinel;
        }
    }
    // All that the kernel was asked to write is now back to sentinels.
    for (size_t i = 0; i < re.size(); ++i) {
        ASSERT_EQ(re[i], kSentinel) << "stray write: block " << i / kBlockStride << ", row "
                                    << int(i % kBlockStride / kLanes) - kGroupRow;
        ASSERT_EQ(im[i], kSentinel) << "stray write: block " << i / kBlockStride << ", row "
                                    << int(i % kBlockStride / kLanes) - kGroupRow;
    }
}

// From arbitrary half spectra, built directly rather than by the forward kernel:
// the imaginary parts at k = 0 and the even-length Nyquist frequency hold large
// values that must be ignored; everything else in the blocks but the group's
// half spectra is NaN. Output rows beyond `count` hold sentinels that must stay.
TEST_P(LaneRows, BackwardBuildsTheRealSignalsOfHalfSpectra)
{
    const ScopedKernelChoice path(std::get<0>(GetParam()));
    const RowCase c = std::get<1>(GetParam());
    const int n = c.n;
    const int half = n / 2 + 1;
    constexpr int kGuard = 8;
    const LaneFftPlan plan(n);

    std::mt19937 rng(31u * unsigned(n) + unsigned(c.count));
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    Floats re(size_t(blocksFor(half) + 1) * kBlockStride, kNaN);
    Floats im = re;
    for (int r = 0; r < c.count; ++r)
        for (int k = 0; k < half; ++k) {
            re[blockIndex(k, r)] = value(rng);
            im[blockIndex(k, r)] = value(rng);
        }
    for (int r = 0; r < c.count; ++r) {
        im[blockIndex(0, r)] = 50.0f;
        if (n % 2 == 0)
            im[blockIndex(n / 2, r)] = -70.0f;
    }
    std::vector<Floats> output(2 * kLanes);
    float* outputRows[2 * kLanes];
    for (int r = 0; r < 2 * kLanes; ++r) {
        output[size_t(r)] = Floats(size_t(n + kGuard), kSentinel);
        outputRows[r] = output[size_t(r)].data();
    }
    Floats scratch = poisonedScratch(n);
    const size_t group = size_t(kGroupRow) * kLanes;
    spectralKernels().backwardRows(plan.view(), c.count, re.data() + group, im.data() + group,
                                   kBlockStride, outputRows, scratch.data());

    const double tolerance = transformTolerance(n);
    for (int r = 0; r < 2 * kLanes; ++r) {
        const Floats& out = output[size_t(r)];
        if (r >= c.count) {
            for (int j = 0; j < n + kGuard; ++j)
                ASSERT_EQ(out[size_t(j)], kSentinel) << "row " << r << " (not given), x " << j;
            continue;
        }
        // The full spectrum of a real signal: conjugate-symmetric, real at k = 0
        // and at k = n/2.
        std::vector<Complex> spectrum(static_cast<size_t>(n));
        for (int k = 0; k < half; ++k) {
            const bool real = k == 0 || 2 * k == n;
            spectrum[size_t(k)] =
                Complex(re[blockIndex(k, r)], real ? 0.0f : im[blockIndex(k, r)]);
            if (k != 0)
                spectrum[size_t(n - k)] = std::conj(spectrum[size_t(k)]);
        }
        const std::vector<Complex> exact = naiveDft(spectrum, 1.0);
        std::vector<Complex> got(static_cast<size_t>(n));
        for (int j = 0; j < n; ++j)
            got[size_t(j)] = out[size_t(j)];
        EXPECT_LE(distance(got, exact), tolerance * norm2(exact)) << "row " << r;
        for (int j = n; j < n + kGuard; ++j)
            ASSERT_EQ(out[size_t(j)], kSentinel) << "row " << r << ", past the row, x " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LaneRows,
                         ::testing::Combine(::testing::ValuesIn(kPaths),
                                            ::testing::ValuesIn(kRowCases)),
                         pathAndRowsName);

// Column kernels on one block of n rows, followed by a row of sentinels that
// must survive.
struct ColumnCase {
    int n;
    float beta;
    bool zeroMean;
};

void PrintTo(const ColumnCase& c, std::ostream* os)
{
    *os << "n " << c.n << ", beta " << c.beta << (c.zeroMean ? ", zero mean" : "");
}

const ColumnCase kColumnCases[] = {
    {1, 2.0f, true}, {3, 0.5f, false}, {8, 4.0f, true},    {12, 1.0f, false},
    {45, 8.0f, true}, {64, 0.0f, false}, {96, 3.0f, true}, {282, 16.0f, false},
};

using PathAndColumns = std::tuple<KernelChoice, ColumnCase>;

std::string pathAndColumnsName(const ::testing::TestParamInfo<PathAndColumns>& info)
{
    const ColumnCase& c = std::get<1>(info.param);
    return pathName(std::get<0>(info.param)) + "_n" + std::to_string(c.n) + "_beta" +
           std::to_string(int(c.beta * 10)) + (c.zeroMean ? "_zeroMean" : "");
}

class LaneColumns : public ::testing::TestWithParam<PathAndColumns> {};

// The factors are laid out in transform order: the one for frequency k sits at
// position[k], and a kernel reading the order table the wrong way round puts
// each frequency's factor at another frequency's place.
TEST_P(LaneColumns, FactorsFollowTheTransformOrder)
{
    const ScopedKernelChoice path(std::get<0>(GetParam()));
    const ColumnCase c = std::get<1>(GetParam());
    const int n = c.n;
    const LaneFftPlan plan(n);
    const LaneFftView view = plan.view();
    std::mt19937 rng(5u * unsigned(n));
    std::uniform_real_distribution<float> weight(0.0f, 4.0f);
    Floats dx(kLanes), dy(static_cast<size_t>(n));
    for (float& v : dx)
        v = weight(rng);
    for (float& v : dy)
        v = weight(rng);
    const float scale = 1.0f / float(n);
    Floats factor(size_t(n) * kLanes, kNaN);
    spectralKernels().columnFactors(view, dx.data(), dy.data(), c.beta, scale, factor.data());
    for (int k = 0; k < n; ++k)
        for (int lane = 0; lane < kLanes; ++lane) {
            const double exact =
                double(scale) / (1.0 + double(c.beta) * (double(dx[size_t(lane)]) + dy[size_t(k)]));
            // A handful of roundings on positive terms.
            EXPECT_NEAR(factor[size_t(view.position[k]) * kLanes + size_t(lane)], exact,
                        1e-6 * exact)
                << "frequency " << k << ", lane " << lane;
        }
}

// A block of n lane groups in the solver's chunks of kGroupRows lane groups,
// `stride` floats apart; the floats between the chunks hold the sentinel.
Floats chunked(const Floats& block, int n, size_t stride)
{
    const size_t chunks = size_t((n + kGroupRows - 1) / kGroupRows);
    Floats out(chunks * stride + kLanes, kSentinel);
    for (int i = 0; i < n; ++i)
        for (int lane = 0; lane < kLanes; ++lane)
            out[size_t(i / kGroupRows) * stride + size_t(i % kGroupRows) * kLanes + size_t(lane)] =
                block[size_t(i) * kLanes + size_t(lane)];
    return out;
}

// The way back; fails the test where a float outside the chunks was written.
Floats unchunked(const Floats& chunks, int n, size_t stride, const char* what)
{
    Floats block(size_t(n) * kLanes);
    std::vector<bool> inside(chunks.size(), false);
    for (int i = 0; i < n; ++i)
        for (int lane = 0; lane < kLanes; ++lane) {
            const size_t at = size_t(i / kGroupRows) * stride + size_t(i % kGroupRows) * kLanes
                              + size_t(lane);
            block[size_t(i) * kLanes + size_t(lane)] = chunks[at];
            inside[at] = true;
        }
    for (size_t at = 0; at < chunks.size(); ++at) {
        if (!inside[at]) {
            EXPECT_EQ(chunks[at], kSentinel) << what << ", float " << at << " outside the chunks";
        }
    }
    return block;
}

// The quadratic step against its definition: G = DFT(column), the mean of lane 0
// dropped if asked, S = (F + β·G)·factor per frequency, then the unnormalised
// inverse DFT. F and the factors are arbitrary, given in transform order. The
// block lies in chunks of sixteen rows with gaps between them, as in the solver's
// field, and the last chunk is short unless n is a multiple of sixteen.
TEST_P(LaneColumns, SolveColumnsAppliesTheQuadraticStep)
{
    const ScopedKernelChoice path(std::get<0>(GetParam()));
    const ColumnCase c = std::get<1>(GetParam());
    const int n = c.n;
    const LaneFftPlan plan(n);
    const LaneFftView view = plan.view();
    std::mt19937 rng(13u * unsigned(n));
    const Floats re0 = randomFloats(size_t(n) * kLanes, rng);
    const Floats im0 = randomFloats(size_t(n) * kLanes, rng);
    const Floats inputRe = randomFloats(size_t(n) * kLanes, rng);
    const Floats inputIm = randomFloats(size_t(n) * kLanes, rng);
    std::uniform_real_distribution<float> positive(0.1f, 1.0f);
    Floats factor(size_t(n) * kLanes);
    for (float& v : factor)
        v = positive(rng);

    const size_t stride = kGroupRows * kLanes + 3 * kLanes;
    Floats reChunks = chunked(re0, n, stride), imChunks = chunked(im0, n, stride);
    Floats scratch = poisonedScratch(n);
    spectralKernels().solveColumns(view, reChunks.data(), imChunks.data(), stride,
                                   inputRe.data(), inputIm.data(), factor.data(), c.beta,
                                   c.zeroMean, scratch.data());
    const Floats re = unchunked(reChunks, n, stride, "real parts");
    const Floats im = unchunked(imChunks, n, stride, "imaginary parts");

    const double tolerance = transformTolerance(n);
    for (int lane = 0; lane < kLanes; ++lane) {
        std::vector<Complex> g = naiveDft(laneOf(re0, im0, n, lane), -1.0);
        if (c.zeroMean && lane == 0)
            g[0] = 0.0;
        const std::vector<Complex> f = laneOf(inputRe, inputIm, n, lane);
        std::vector<Complex> s(static_cast<size_t>(n));
        double largestFactor = 0.0;
        for (int k = 0; k < n; ++k) {
            const size_t at = size_t(view.position[k]);
            const double phi = factor[at * kLanes + size_t(lane)];
            s[size_t(k)] = (f[at] + double(c.beta) * g[size_t(k)]) * phi;
            largestFactor = std::max(largestFactor, phi);
        }
        const std::vector<Complex> exact = naiveDft(s, 1.0);
        // Two transforms' rounding on F + β·G, scaled by the factors and by the
        // inverse transform's gain of √n.
        const double scale =
            std::sqrt(double(n)) * largestFactor * (norm2(f) + double(c.beta) * norm2(g));
        EXPECT_LE(distance(laneOf(re, im, n, lane), exact), 2 * tolerance * scale)
            << "lane " << lane;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LaneColumns,
                         ::testing::Combine(::testing::ValuesIn(kPaths),
                                            ::testing::ValuesIn(kColumnCases)),
                         pathAndColumnsName);

} // namespace
} // namespace quenza
