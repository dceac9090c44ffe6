// The engine against the plain single-threaded computation it replaces, on real
// photographs: the bilateral filter word for word, the solver and the whole
// pipeline to within the rounding of the transforms.
#include "engine/cpu/instruction_set.h"
#include "engine/cpu/bilateralfilter_cpu.h"
#include "engine/cpu/processimage_cpu.h"
#include "engine/cpu/quenzaSmoothing_gold.h"
#include "engine/cpu/spectral_kernels.h"
#include "engine/common/image_formats.h"
#include "tests/engine/fixtures.h"
#include "tests/engine/straightforward.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace quenza {
namespace {

// The pipeline of processImageCpu written with the straightforward pieces.
cv::Mat straightforwardPipeline(const std::string& path, bool bilateral, float lambda,
                                float kappa)
{
    const cv::Mat image = test::readPhoto(path);
    cv::Mat working = padToWorkingSize(image);
    if (bilateral) {
        const cv::Mat packedIn = packBgr0(working);
        cv::Mat packedOut = cv::Mat::zeros(working.size(), CV_8UC4);
        const std::vector<float> table = generateGaussianCpu(4.0f, kBilateralRadius);
        test::straightforwardBilateral(packedIn.ptr<uint32_t>(), packedOut.ptr<uint32_t>(), 0.1f,
                                       working.cols, working.rows, kBilateralRadius,
                                       table.data(), nullptr);
        unpackBgr0(packedOut, working);
    }
    working.convertTo(working, CV_32FC3, kByteToUnit, 0.0);
    cv::Mat solved;
    test::straightforwardSmoothing(solved, working, lambda, kappa, nullptr, bilateral);
    return solved(cv::Range(0, image.rows), cv::Range(0, image.cols));
}

// Pixels (not samples) where the two 8-bit results differ by more than `levels`
// in some channel and whose eight neighbours all agree within `levels`.
int isolatedBeyond(const cv::Mat& a, const cv::Mat& b, int levels, int* total)
{
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    std::vector<cv::Mat> channels;
    cv::split(diff, channels);
    cv::Mat worst = cv::max(cv::max(channels[0], channels[1]), channels[2]);
    const cv::Mat beyond = worst > levels;
    *total = cv::countNonZero(beyond);
    int isolated = 0;
    for (int y = 0; y < beyond.rows; ++y)
        for (int x = 0; x < beyond.cols; ++x) {
            if (!beyond.at<uchar>(y, x))
                continue;
            const cv::Rect around = cv::Rect(x - 1, y - 1, 3, 3) & cv::Rect(cv::Point(), beyond.size());
            isolated += cv::countNonZero(beyond(around)) == 1;
        }
    return isolated;
}

struct PhotoCase {
    const char* name;
    const char* file;
    cv::Rect crop; // empty: the whole photo
    bool bilateral;
    KernelChoice path = KernelChoice::Best;
};

void PrintTo(const PhotoCase& c, std::ostream* os) { *os << c.name; }

class EngineAgainstStraightforward : public ::testing::TestWithParam<PhotoCase> {
protected:
    void TearDown() override { setKernelChoice(KernelChoice::Best); }
    test::TempDir dir;
};

TEST_P(EngineAgainstStraightforward, PipelineResultsAgreeToTheLevel)
{
    const auto c = GetParam();
    cv::Mat photo = test::samplePhoto(c.file);
    if (!c.crop.empty())
        photo = photo(c.crop).clone();
    const std::string path = dir.file("photo.png");
    test::writeImage(path, photo);

    setKernelChoice(c.path);
    const cv::Mat fast = test::smoothFileCpu(path, 0.02f, 2.0f, c.bilateral, 4.0f, 0.1f, nullptr);
    const cv::Mat plain = straightforwardPipeline(path, c.bilateral, 0.02f, 2.0f);
    ASSERT_EQ(fast.size(), photo.size());
    const cv::Mat got = toEightBit(fast), want = toEightBit(plain);

    const double beyondOne = test::shareBeyond(got, want, 1);
    EXPECT_LT(beyondOne, 0.001);
    int beyondTwo = 0;
    const int isolated = isolatedBeyond(got, want, 2, &beyondTwo);
    EXPECT_EQ(isolated, beyondTwo) << "pixels more than 2 levels apart must be isolated";
    EXPECT_LT(beyondTwo, int(photo.total() / 5000) + 1);

    // The channel means are preserved by both, so they agree closely.
    const cv::Scalar meanFast = cv::mean(fast), meanPlain = cv::mean(plain);
    double meanGap = 0;
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(meanFast[k], meanPlain[k], 2e-4) << k;
        meanGap = std::max(meanGap, std::abs(meanFast[k] - meanPlain[k]));
    }
    std::printf("[ figures  ] %s, %s kernels: samples more than 1 level apart %.4f%%, "
                "pixels more than 2 levels apart %d of %zu, largest channel-mean gap %.2g\n",
                c.name, instructionSetName(activeInstructionSet()), 100 * beyondOne, beyondTwo,
                photo.total(), meanGap);
    // And the photo really was flattened.
    EXPECT_GT(test::shareBeyond(got, photo, 8), 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Photos, EngineAgainstStraightforward,
    ::testing::Values(PhotoCase{"coffeeWhole", "coffee.png", cv::Rect(), false},
                      PhotoCase{"coffeeCropFiltered", "coffee.png", cv::Rect(280, 90, 300, 200), true},
                      PhotoCase{"astronautWholeFiltered", "astronaut.png", cv::Rect(), true},
                      PhotoCase{"astronautCrop", "astronaut.png", cv::Rect(100, 40, 256, 256), false},
                      // The transform kernels built for processors without AVX2.
                      PhotoCase{"coffeeCropPortable", "coffee.png", cv::Rect(200, 60, 320, 240),
                                false, KernelChoice::Portable}),
    [](const auto& info) { return std::string(info.param.name); });

// The solver alone on a one-channel photo of a size that is not a multiple of 256
// (odd width: the half spectrum's last column has no partner).
TEST(SolverAgainstStraightforward, OneChannelOddSizeAgrees)
{
    cv::Mat grey;
    cv::cvtColor(test::samplePhoto("coffee.png")(cv::Rect(40, 30, 301, 170)), grey,
                 cv::COLOR_BGR2GRAY);
    cv::Mat input;
    grey.convertTo(input, CV_32F, kByteToUnit);
    cv::Mat fast, plain;
    quenzaSmoothingGold(fast, input, 0.01f, 2.0f, nullptr, false);
    test::straightforwardSmoothing(plain, input, 0.01f, 2.0f, nullptr, false);
    ASSERT_EQ(fast.type(), CV_32F);
    const cv::Mat got = toEightBit(fast), want = toEightBit(plain);
    EXPECT_LT(test::shareBeyond(got, want, 1), 0.001);
    EXPECT_LT(test::shareBeyond(got, want, 2), 0.0002);
    EXPECT_NEAR(cv::mean(fast)[0], cv::mean(input)[0], 1e-5);
}

struct FilterCase {
    const char* name;
    const char* file;
    float sigmaS, sigmaR;
    int width; // of a crop from the top-left corner; 0: the whole photo
    KernelChoice path;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class BilateralAgainstStraightforward : public ::testing::TestWithParam<FilterCase> {
protected:
    void TearDown() override { setKernelChoice(KernelChoice::Best); }
};

// Word for word: every lane repeats the definition's arithmetic, and the range
// weight's exponential must round to the same float as the library's.
TEST_P(BilateralAgainstStraightforward, EveryWordIsTheSame)
{
    const auto c = GetParam();
    cv::Mat photo = test::samplePhoto(c.file);
    if (c.width > 0)
        photo = photo(cv::Rect(0, 0, c.width, std::min(photo.rows, 64))).clone();
    const cv::Mat packed = packBgr0(photo);
    const std::vector<float> table = generateGaussianCpu(c.sigmaS, kBilateralRadius);
    setKernelChoice(c.path);
    cv::Mat fast = cv::Mat::zeros(packed.size(), CV_8UC4);
    cv::Mat plain = cv::Mat::zeros(packed.size(), CV_8UC4);
    bilateralFilterCpu(packed.ptr<uint32_t>(), fast.ptr<uint32_t>(), c.sigmaR, packed.cols,
                       packed.rows, kBilateralRadius, table.data(), nullptr);
    test::straightforwardBilateral(packed.ptr<uint32_t>(), plain.ptr<uint32_t>(), c.sigmaR,
                                   packed.cols, packed.rows, kBilateralRadius, table.data(),
                                   nullptr);
    const int differing = cv::countNonZero(fast.reshape(1) != plain.reshape(1));
    EXPECT_EQ(differing, 0);
    EXPECT_GT(cv::norm(fast, packed, cv::NORM_INF), 0.0); // it did filter
    std::printf("[ figures  ] %s, %s rows: bytes differing from the definition %d of %zu\n",
                c.name, instructionSetName(activeInstructionSet()), differing,
                packed.total() * 4);
}

INSTANTIATE_TEST_SUITE_P(
    Photos, BilateralAgainstStraightforward,
    ::testing::Values(
        FilterCase{"coffeeStartValues", "coffee.png", 4.0f, 0.1f, 0, KernelChoice::Best},
        FilterCase{"astronautStartValues", "astronaut.png", 4.0f, 0.1f, 0, KernelChoice::Best},
        FilterCase{"narrowRangeDeviation", "astronaut.png", 2.0f, 0.02f, 0, KernelChoice::Best},
        FilterCase{"wideRangeDeviation", "coffee.png", 5.0f, 0.9f, 197, KernelChoice::Best},
        // Narrower than one group of lanes, and one lane more.
        FilterCase{"fiveColumns", "coffee.png", 4.0f, 0.1f, 5, KernelChoice::Best},
        FilterCase{"nineColumns", "coffee.png", 4.0f, 0.1f, 9, KernelChoice::Best},
        // The portable path, for processors without AVX2.
        FilterCase{"portableCoffee", "coffee.png", 4.0f, 0.1f, 0, KernelChoice::Portable},
        FilterCase{"portableNarrow", "astronaut.png", 3.0f, 0.03f, 150, KernelChoice::Portable},
        FilterCase{"portableThreeColumns", "coffee.png", 4.0f, 0.1f, 3, KernelChoice::Portable}),
    [](const auto& info) { return std::string(info.param.name); });

// Synthetic pictures whose averages fall on or next to whole levels (ramps, flat
// areas with a few odd pixels) or are pure noise: the cases where a weight a hair
// off would change a truncated byte.
TEST(BilateralAgainstStraightforward, RampsFlatsAndNoiseAgreeWordForWord)
{
    cv::Mat ramp(40, 300, CV_8UC3);
    for (int y = 0; y < ramp.rows; ++y)
        for (int x = 0; x < ramp.cols; ++x)
            ramp.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x % 256), uchar((x + 3 * y) % 256), uchar(128));
    cv::Mat flat(40, 64, CV_8UC3, cv::Scalar(200, 90, 17));
    for (int i = 0; i < 30; ++i)
        flat.at<cv::Vec3b>((i * 7) % 40, (i * 13) % 64) = cv::Vec3b(uchar(200 - i), 90, uchar(17 + i));
    const cv::Mat noise = test::randomImage(40, 64, CV_8UC3, 0, 256, 33);
    const std::vector<float> table = generateGaussianCpu(4.0f, kBilateralRadius);
    for (const cv::Mat& image : {ramp, flat, noise})
        // 1e-22: so narrow that −1/(σ·2·σ) overflows single precision.
        for (const float sigmaR : {0.02f, 0.1f, 0.7f, 1e-22f})
            for (const KernelChoice path : {KernelChoice::Best, KernelChoice::Portable}) {
                const cv::Mat packed = packBgr0(image);
                cv::Mat fast(packed.size(), CV_8UC4), plain(packed.size(), CV_8UC4);
                setKernelChoice(path);
                bilateralFilterCpu(packed.ptr<uint32_t>(), fast.ptr<uint32_t>(), sigmaR,
                                   packed.cols, packed.rows, kBilateralRadius, table.data(),
                                   nullptr);
                test::straightforwardBilateral(packed.ptr<uint32_t>(), plain.ptr<uint32_t>(),
                                               sigmaR, packed.cols, packed.rows,
                                               kBilateralRadius, table.data(), nullptr);
                EXPECT_EQ(cv::countNonZero(fast.reshape(1) != plain.reshape(1)), 0)
                    << image.cols << " wide, sigma_r " << sigmaR << ", path " << int(path);
            }
    setKernelChoice(KernelChoice::Best);
}

// A fourth byte that is not zero takes part in the distance and the average.
TEST(BilateralAgainstStraightforward, FourthComponentTakesPart)
{
    cv::Mat packed = packBgr0(test::samplePhoto("coffee.png")(cv::Rect(100, 100, 40, 30)));
    const cv::Mat fourth = test::randomImage(packed.rows, packed.cols, CV_8U, 0, 256, 21);
    const int pairs[] = {0, 3};
    cv::mixChannels(&fourth, 1, &packed, 1, pairs, 1);
    const std::vector<float> table = generateGaussianCpu(4.0f, kBilateralRadius);
    cv::Mat plain(packed.size(), CV_8UC4);
    test::straightforwardBilateral(packed.ptr<uint32_t>(), plain.ptr<uint32_t>(), 0.1f,
                                   packed.cols, packed.rows, kBilateralRadius, table.data(),
                                   nullptr);
    for (const KernelChoice path : {KernelChoice::Best, KernelChoice::Portable}) {
        setKernelChoice(path);
        cv::Mat fast(packed.size(), CV_8UC4);
        bilateralFilterCpu(packed.ptr<uint32_t>(), fast.ptr<uint32_t>(), 0.1f, packed.cols,
                           packed.rows, kBilateralRadius, table.data(), nullptr);
        EXPECT_EQ(cv::countNonZero(fast.reshape(1) != plain.reshape(1)), 0) << int(path);
    }
    setKernelChoice(KernelChoice::Best);
}

// Runs started together share the cores and still compute exactly what each
// computes alone: the work split depends on how many run, the results must not.
TEST(ConcurrentRuns, GiveTheSameResultsAsRunsAlone)
{
    test::TempDir dir;
    const std::string paths[] = {dir.file("a.png"), dir.file("b.png"), dir.file("c.png")};
    test::writeImage(paths[0], test::samplePhoto("coffee.png")(cv::Rect(0, 0, 250, 200)));
    test::writeImage(paths[1], test::samplePhoto("astronaut.png")(cv::Rect(0, 0, 256, 256)));
    test::writeImage(paths[2], test::samplePhoto("coffee.png")(cv::Rect(200, 100, 230, 250)));
    const bool bilateral[] = {true, false, true};

    cv::Mat alone[3], together[3];
    for (int i = 0; i < 3; ++i)
        alone[i] = test::smoothFileCpu(paths[i], 0.02f, 2.0f, bilateral[i], 4.0f, 0.1f, nullptr);
    std::vector<std::thread> runs;
    for (int i = 0; i < 3; ++i)
        runs.emplace_back([&, i] {
            together[i] = test::smoothFileCpu(paths[i], 0.02f, 2.0f, bilateral[i], 4.0f, 0.1f, nullptr);
        });
    for (auto& run : runs)
        run.join();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(together[i].size(), alone[i].size()) << i;
        EXPECT_EQ(cv::norm(together[i], alone[i], cv::NORM_INF), 0.0) << i;
    }
}

} // namespace
} // namespace quenza
