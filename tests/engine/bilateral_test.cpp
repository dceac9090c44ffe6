// The CPU bilateral pre-filter: weights, packing, window, edges and progress.
#include "engine/cpu/bilateralfilter_cpu.h"
#include "engine/common/image_formats.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quenza {
namespace {

// Runs the filter on a CV_8UC3 image the way the pipeline packs it.
cv::Mat filter(const cv::Mat& bgr, float sigmaS, float sigmaR, ProgressCell* progress = nullptr)
{
    // Packs each pixel into one 32-bit word, because the filter reads and writes whole words; the
    // output buffer is zeroed so that any byte the filter leaves alone stays 0.
    const cv::Mat packed = packBgr0(bgr);
    cv::Mat out = cv::Mat::zeros(packed.size(), CV_8UC4);
    // A radius of 5 gives an 11-entry table, indexed from offset −5 to +5, which the filter
    // applies along both axes of an 11×11 window.
    const std::vector<float> table = generateGaussianCpu(sigmaS, 5);
    bilateralFilterCpu(packed.ptr<uint32_t>(), out.ptr<uint32_t>(), sigmaR, packed.cols,
                       packed.rows, 5, table.data(), progress);
    return out;
}

TEST(GaussianTable, MatchesTheSpatialGaussian)
{
    const std::vector<float> table = generateGaussianCpu(4.0f, 5);
    // The table has 2·radius + 1 entries, here 2·5 + 1 = 11.
    ASSERT_EQ(table.size(), 11u);
    for (int d = -5; d <= 5; ++d)
        EXPECT_FLOAT_EQ(table[size_t(d + 5)], float(std::exp(-d * d / 32.0))) << d;
    EXPECT_EQ(table[5], 1.0f);
    EXPECT_NEAR(table[0], 0.4578, 1e-4);
}

TEST(GaussianTable, ZeroSigmaWeighsOnlyTheCentre)
{
    // With σ = 0 only offset 0 may keep any weight, so the filter reduces to copying the centre
    // pixel.
    const std::vector<float> table = generateGaussianCpu(0.0f, 5);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(table[size_t(i)], i == 5 ? 1.0f : 0.0f) << i;
}

TEST(RangeWeight, EqualColoursWeighOneAtAnySigma)
{
    // a and b differ only in the first component, by 0.1.
    const Float4 a{0.1f, 0.2f, 0.3f, 0.0f}, b{0.2f, 0.2f, 0.3f, 0.0f};
    for (const float sigma : {0.0f, 0.1f, 1.0f}) {
        // Identical colours must weigh exactly 1 even at σ = 0. Different colours must not produce
        // NaN at any σ.
        EXPECT_EQ(euclideanLenCpu(a, a, sigma), 1.0f) << sigma;
        EXPECT_FALSE(std::isnan(euclideanLenCpu(a, b, sigma))) << sigma;
    }
    EXPECT_EQ(euclideanLenCpu(a, b, 0.0f), 0.0f);
    // The squared distance is 0.01 and 2σ² is 0.02, so the expected weight is exp(−0.5) ≈ 0.6065.
    EXPECT_NEAR(euclideanLenCpu(a, b, 0.1f), std::exp(-0.01 / 0.02), 1e-6);
}

struct PackCase {
    float value;
    uint32_t byte;
};

class Packing : public ::testing::TestWithParam<PackCase> {};

// Each case goes through the red and blue lanes. 0.5·255 = 127.5 becomes 127 and −0.2 gives 51
// like +0.2, so the conversion truncates the magnitude and drops the sign. The value just below
// 100/255 gives 99, which shows that it does not round.
TEST_P(Packing, TruncatesTheMagnitude)
{
    const auto c = GetParam();
    const uint32_t word = rgbaFloatToIntCpu({c.value, 0.0f, c.value, 0.0f});
    EXPECT_EQ(word & 0xFFu, c.byte);
    EXPECT_EQ((word >> 16) & 0xFFu, c.byte);
    // Green and alpha were given 0, so their bytes must stay 0.
    EXPECT_EQ(word & 0xFF00FF00u, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Packing,
                         ::testing::Values(PackCase{0.0f, 0}, PackCase{1.0f, 255},
                                           PackCase{0.5f, 127}, PackCase{0.2f, 51},
                                           PackCase{-0.2f, 51},
                                           PackCase{std::nextafter(100.0f / 255.0f, 0.0f), 99}));

TEST(Packing, EveryByteSurvivesTheRoundTrip)
{
    for (uint32_t b = 0; b < 256; ++b) {
        // All four bytes of the word differ, so a swapped or shifted lane changes the result.
        const uint32_t word = b | (255 - b) << 8 | b << 16 | (b ^ 0x5A) << 24;
        // The trip from word to floats and back must reproduce every byte value from 0 to 255
        // exactly.
        EXPECT_EQ(rgbaFloatToIntCpu(rgbaIntToFloatCpu(word)), word) << b;
    }
}

TEST(BilateralFilter, TinySpatialOrRangeDeviationLeavesTheImageAlone)
{
    const cv::Mat image = test::randomImage(24, 20, CV_8UC3, 0, 256, 4);
    const cv::Mat packed = packBgr0(image);
    // Each pair either makes the spatial table weigh only the centre or makes σr so small that
    // only identical colours weigh. Either way the output must equal the packed input bit for bit.
    for (const auto& [sigmaS, sigmaR] : {std::pair{0.1f, 0.1f}, {0.0f, 0.1f}, {4.0f, 0.0f}}) {
        const cv::Mat out = filter(image, sigmaS, sigmaR);
        EXPECT_EQ(cv::norm(out, packed, cv::NORM_INF), 0.0) << sigmaS << " " << sigmaR;
    }
}

TEST(BilateralFilter, UniformImageStaysUniformUpToTruncation)
{
    // The levels include both ends of the byte range, where truncation could wrap or clip.
    for (const int level : {0, 1, 77, 128, 200, 255}) {
        const cv::Mat image(16, 16, CV_8UC3, cv::Scalar::all(level));
        const cv::Mat out = filter(image, 4.0f, 0.1f);
        double lo, hi;
        cv::minMaxLoc(out.reshape(1).colRange(0, 64), &lo, &hi);
        std::vector<cv::Mat> channels;
        cv::split(out, channels);
        // The fourth byte of every output word must stay 0.
        EXPECT_EQ(cv::countNonZero(channels[3]), 0);
        for (int k = 0; k < 3; ++k) {
            cv::minMaxLoc(channels[size_t(k)], &lo, &hi);
            EXPECT_EQ(lo, hi) << level;
            // The weighted mean of equal values may land a hair below the level in float
            // arithmetic, and truncation then yields level − 1. Either result is accepted, but it
            // must be the same over the whole image.
            EXPECT_TRUE(hi == level || hi == level - 1) << level << " gave " << hi;
        }
    }
}

// With a huge range deviation every range weight is 1: a Gaussian blur with edge
// replication, computed here directly in double precision.
TEST(BilateralFilter, HugeRangeDeviationIsAGaussianBlurWithReplicatedEdges)
{
    const cv::Mat image = test::randomImage(20, 17, CV_8UC3, 0, 256, 8);
    // With σr = 1e4 every range weight is exp(−d²/2e8), which is practically 1.
    const cv::Mat out = filter(image, 2.0f, 1e4f);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            for (int k = 0; k < 3; ++k) {
                double sum = 0, weights = 0;
                for (int i = -5; i <= 5; ++i)
                    for (int j = -5; j <= 5; ++j) {
                        // σs = 2 gives 2σ² = 8 in the divisor.
                        const double w = std::exp(-(i * i + j * j) / 8.0);
                        // Clamping both coordinates into the image reproduces the filter's edge
                        // replication.
                        const int cy = std::clamp(y + i, 0, image.rows - 1);
                        const int cx = std::clamp(x + j, 0, image.cols - 1);
                        sum += w * image.at<cv::Vec3b>(cy, cx)[k];
                        weights += w;
                    }
                const int got = out.at<cv::Vec4b>(y, x)[k];
                const double want = sum / weights;
                // The filter truncates, so the reference is the floor of the exact mean, with one
                // level of slack for single-precision sums.
                ASSERT_LE(std::abs(got - std::floor(want)), 1.0) << y << "," << x << "," << k;
            }
}

TEST(BilateralFilter, CornerPixelIsCountedThirtySixTimes)
{
    cv::Mat image = cv::Mat::zeros(16, 16, CV_8UC3);
    // Only the blue byte of the corner is set. At (0,0), offsets −5 to 0 on each axis clamp to the
    // corner, so it is counted 6·6 = 36 times among 121 samples. At (0,6) the window starts at
    // column 1 and never reaches it.
    image.at<cv::Vec3b>(0, 0) = {255, 0, 0};
    // Flat spatial weights and flat range weights: a plain mean over 121 samples.
    const cv::Mat out = filter(image, 1e6f, 1e6f);
    EXPECT_EQ(out.at<cv::Vec4b>(0, 0)[0], int(36 * 255 / 121)); // 75.87 truncated
    EXPECT_EQ(out.at<cv::Vec4b>(0, 5)[0], int(6 * 255 / 121));  // 6 clamped rows, 1 column
    EXPECT_EQ(out.at<cv::Vec4b>(0, 6)[0], 0);
}

TEST(BilateralFilter, SourceAndDestinationMayBeTheSameBuffer)
{
    const cv::Mat image = test::randomImage(12, 13, CV_8UC3, 0, 256, 2);
    // The separate run uses the same σs, σr and radius as the in-place run below.
    const cv::Mat separate = filter(image, 4.0f, 0.1f);
    cv::Mat inPlace = packBgr0(image);
    const std::vector<float> table = generateGaussianCpu(4.0f, 5);
    bilateralFilterCpu(inPlace.ptr<uint32_t>(), inPlace.ptr<uint32_t>(), 0.1f, inPlace.cols,
                       inPlace.rows, 5, table.data(), nullptr);
    // Equal results mean no output word depends on a word the same run has already overwritten.
    EXPECT_EQ(cv::norm(inPlace, separate, cv::NORM_INF), 0.0);
}

TEST(BilateralFilter, ProgressEndsAtFortyPerCent)
{
    // The cell starts at −1 so that a run that never reports progress is caught.
    ProgressCell cell{-1.0f};
    filter(cv::Mat::zeros(256, 4, CV_8UC3), 4.0f, 0.1f, &cell);
    // The last value the filter stores is exactly 40, not 100.
    EXPECT_EQ(cell.load(), 40.0f);
}

} // namespace
} // namespace quenza
