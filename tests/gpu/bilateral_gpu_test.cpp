// The GPU bilateral pre-filter on every device present.
#include "engine/cpu/bilateralfilter_cpu.h"
#include "engine/gpu/bilateralFilter_cuda.h"
#include "engine/common/image_formats.h"
#include "tests/engine/fixtures.h"
#include "tests/gpu/gpu_helpers.h"

#include <gtest/gtest.h>

namespace quenza {
namespace {

class GpuBilateral : public test::OnEachDevice<> {
protected:
    cv::Mat filterOnDevice(const cv::Mat& packed, float sigmaS, float sigmaR, int iterations = 1)
    {
        // Unwritten pixels would keep byte 3 at 255, where every written one has 0.
        cv::Mat out(packed.size(), CV_8UC4, cv::Scalar::all(255));
        gpu::bilateralFilterGpu(device(), packed.ptr<uint32_t>(), out.ptr<uint32_t>(),
                                packed.cols, packed.rows, sigmaS, sigmaR, 5, iterations);
        EXPECT_EQ(liveAllocations(), 0u);
        return out;
    }
};

cv::Mat randomPacked(int rows, int cols, uint64_t seed)
{
    return packBgr0(test::randomImage(rows, cols, CV_8UC3, 0, 256, seed));
}

// Off-centre spatial weights of a 0.1-pixel deviation are about 2·10⁻²²: the
// weight sum is exactly 1 and every pixel comes out as it went in.
TEST_P(GpuBilateral, TinySpatialDeviationIsTheIdentity)
{
    const cv::Mat packed = randomPacked(21, 37, 3);
    EXPECT_EQ(cv::norm(filterOnDevice(packed, 0.1f, 0.1f), packed, cv::NORM_INF), 0.0);
}

// σr = 0 weighs only the centre's own colour: nothing changes, on any image.
TEST_P(GpuBilateral, ZeroRangeDeviationIsTheIdentity)
{
    const cv::Mat packed = randomPacked(16, 16, 4);
    EXPECT_EQ(cv::norm(filterOnDevice(packed, 4.0f, 0.0f), packed, cv::NORM_INF), 0.0);
}

// With all weights near 1 the filter is a box mean with edge replication: a
// lone bright corner pixel counts 6 × 6 = 36 times in its own window of 121,
// 5 × 6 = 30 times in its neighbour's, and once at (5, 5).
TEST_P(GpuBilateral, ClampsAtTheBordersLikeEdgeReplication)
{
    cv::Mat packed = cv::Mat::zeros(32, 32, CV_8UC4);
    packed.at<cv::Vec4b>(0, 0)[2] = 255;
    const cv::Mat out = filterOnDevice(packed, 1e4f, 1e4f);
    struct Probe {
        int x, y, expected;
    };
    for (const Probe p : {Probe{0, 0, 36 * 255 / 121}, Probe{1, 0, 30 * 255 / 121},
                          Probe{0, 1, 30 * 255 / 121}, Probe{5, 5, 255 / 121},
                          Probe{6, 6, 0}, Probe{6, 0, 0}}) {
        EXPECT_EQ(out.at<cv::Vec4b>(p.y, p.x)[2], p.expected) << p.x << "," << p.y;
        EXPECT_EQ(out.at<cv::Vec4b>(p.y, p.x)[0], 0) << p.x << "," << p.y;
    }
}

// Sides that leave partial 16 × 16 blocks: every pixel is written, the zero
// fourth byte stays zero, and a uniform image stays uniform (or one level down,
// since packing truncates).
TEST_P(GpuBilateral, WritesEveryPixelAndKeepsTheFourthByteZero)
{
    const cv::Mat packed = randomPacked(23, 41, 5);
    const cv::Mat out = filterOnDevice(packed, 4.0f, 0.1f);
    std::vector<cv::Mat> planes;
    cv::split(out, planes);
    EXPECT_EQ(cv::countNonZero(planes[3]), 0);

    for (const int level : {0, 1, 77, 128, 254, 255}) {
        const cv::Mat uniform(19, 35, CV_8UC4, cv::Scalar(level, level, level, 0));
        const cv::Mat flat = filterOnDevice(uniform, 4.0f, 0.1f);
        cv::Mat low;
        cv::absdiff(flat, uniform, low);
        EXPECT_LE(cv::norm(low, cv::NORM_INF), 1.0) << "level " << level;
        EXPECT_LE(cv::norm(flat, uniform, cv::NORM_INF), 1.0);
        EXPECT_EQ(cv::countNonZero(flat.reshape(1) > uniform.reshape(1)), 0) << "level " << level;
    }
}

// Two passes filter the first pass's output.
TEST_P(GpuBilateral, SecondPassFiltersTheFirstPassOutput)
{
    const cv::Mat packed = randomPacked(20, 24, 6);
    const cv::Mat once = filterOnDevice(packed, 3.0f, 0.2f);
    const cv::Mat twice = filterOnDevice(once, 3.0f, 0.2f);
    EXPECT_EQ(cv::norm(filterOnDevice(packed, 3.0f, 0.2f, 2), twice, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(once, twice, cv::NORM_INF), 0.0);
}

// On a real photograph the device filter and the CPU filter agree to a level:
// they differ only in dividing by the weight sum rather than multiplying by its
// reciprocal and in the exponential's rounding.
TEST_P(GpuBilateral, AgreesWithTheCpuFilterOnAPhoto)
{
    const cv::Mat photo = test::samplePhoto("coffee.png")(cv::Rect(200, 100, 96, 80)).clone();
    const cv::Mat packed = packBgr0(photo);
    const cv::Mat device = filterOnDevice(packed, 4.0f, 0.1f);
    cv::Mat cpu(packed.size(), CV_8UC4);
    const std::vector<float> table = generateGaussianCpu(4.0f, 5);
    bilateralFilterCpu(packed.ptr<uint32_t>(), cpu.ptr<uint32_t>(), 0.1f, packed.cols,
                       packed.rows, 5, table.data(), nullptr);
    EXPECT_LE(cv::norm(device, cpu, cv::NORM_INF), 1.0);
    EXPECT_LT(test::shareBeyond(device, cpu, 0), 0.02);
    EXPECT_GT(cv::norm(device, packed, cv::NORM_L1), 0.0) << "the filter did something";
}

INSTANTIATE_TEST_SUITE_P(Devices, GpuBilateral, ::testing::ValuesIn(test::kTestDevices),
                         test::deviceParamName);

} // namespace
} // namespace quenza
