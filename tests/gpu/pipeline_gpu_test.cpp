// processImageGpu's pipeline on every device present, against the CPU pipeline
// on real photographs.
#include "engine/cpu/processimage_cpu.h"
#include "engine/gpu/processimage_gpu.h"
#include "engine/common/image_formats.h"
#include "quenza/job.h"
#include "tests/engine/fixtures.h"
#include "tests/gpu/gpu_helpers.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>

namespace quenza {
namespace {

using test::TestDevice;

// Fixture for tests parameterised by Param that run the whole GPU pipeline on the device the
// OnEachDevice base selects, reading the photo back from a file.
template <class Param>
class OnDevice : public test::OnEachDevice<Param> {
protected:
    // Only lambda, kappa and useBilateral are set; every other field stays as SmoothingParameters
    // constructs it, and progress stays null unless a test wants to check it.
    cv::Mat run(const std::string& file, float lambda, float kappa, bool bilateral,
                ProgressCell* progress = nullptr)
    {
        SmoothingParameters parameters;
        parameters.lambda = lambda;
        parameters.kappa = kappa;
        parameters.useBilateral = bilateral;
        return processImageGpu(this->pipelineDevice(), test::readPhoto(file), parameters, progress);
    }
};

// One photographic case: a crop of a sample photo plus the smoothing parameters. name labels both
// the instantiated test and the printed figures line.
struct PhotoCase {
    const char* name;
    const char* photo;
    cv::Rect crop;
    float lambda, kappa;
    bool bilateral;
};

// gtest hook so a failing case is shown by its name rather than as raw bytes.
void PrintTo(const PhotoCase& c, std::ostream* os) { *os << c.name; }

class AgreesWithTheCpu : public OnDevice<std::tuple<TestDevice, PhotoCase>> {};

// Both pipelines solve the same problem; the device result is quantised by
// truncation where the CPU result is rounded when shown, and the transforms
// round differently. On photos nearly every sample is within one level.
TEST_P(AgreesWithTheCpu, OnAPhotograph)
{
    const PhotoCase c = std::get<1>(GetParam());
    test::TempDir dir;
    const std::string file = dir.file("photo.png");
    // The crop is written to a PNG so that both pipelines load the same file through their own
    // reading path.
    test::writeImage(file, test::samplePhoto(c.photo)(c.crop));

    const cv::Mat device = run(file, c.lambda, c.kappa, c.bilateral);
    // The CPU reference gets the same lambda, kappa and pre-filter switch, plus 4.0 and 0.1, the
    // values the solver tests also pass with the pre-filter.
    const cv::Mat cpu = test::smoothFileCpu(file, c.lambda, c.kappa, c.bilateral, 4.0f, 0.1f, nullptr);
    // Only the device result's size and type are asserted; the CPU result is compared as it comes.
    ASSERT_EQ(device.size(), c.crop.size());
    ASSERT_EQ(device.type(), CV_32FC3);

    // Both results are brought to eight bits, so the shares below count disagreement in display
    // levels rather than in float error.
    const cv::Mat a = toEightBit(device), b = toEightBit(cpu);
    const double beyond0 = test::shareBeyond(a, b, 0), beyond1 = test::shareBeyond(a, b, 1),
                 beyond2 = test::shareBeyond(a, b, 2);
    // The figures are printed even when the test passes, so drift shows up in logs before a bound
    // is crossed.
    std::printf("[ figures  ] %s on the %s device: samples differing by >0 levels %.3f%%, >1 %.4f%%, >2 %.4f%%, "
                "max %g\n",
                c.name, test::testDeviceName(which()).c_str(), 100 * beyond0, 100 * beyond1,
                100 * beyond2, cv::norm(a, b, cv::NORM_INF));
    EXPECT_LT(beyond1, 0.001);
    EXPECT_LT(beyond2, 0.0001);
    // It is a smoothing: far from the input, close to the CPU's.
    const cv::Mat original = toEightBit([&] {
        cv::Mat f;
        test::samplePhoto(c.photo)(c.crop).convertTo(f, CV_32FC3, kByteToUnit);
        return f;
    }());
    // The result must differ from the input far more than from the CPU. For example, if beyond2 is
    // 0.00005, more than 0.1% of samples must have moved by over two levels from the original.
    EXPECT_GT(test::shareBeyond(a, original, 2), 20 * beyond2);
}

// Every device in kTestDevices runs every case; the third case uses a non-square 300×200 crop and
// a larger lambda and kappa.
INSTANTIATE_TEST_SUITE_P(
    Photos, AgreesWithTheCpu,
    ::testing::Combine(
        ::testing::ValuesIn(test::kTestDevices),
        ::testing::Values(
            PhotoCase{"coffee", "coffee.png", {150, 60, 256, 256}, 0.02f, 2.0f, false},
            PhotoCase{"astronautBilateral", "astronaut.png", {128, 64, 256, 256}, 0.02f, 2.0f,
                      true},
            PhotoCase{"coffeePadded", "coffee.png", {0, 150, 300, 200}, 0.05f, 4.0f, false})),
    [](const auto& info) {
        // Test names join the device name and the case name with an underscore.
        return test::testDeviceName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

class GpuPipeline : public OnDevice<TestDevice> {};

// The result has the file's size, three channels, and only the 256 levels k/255.
TEST_P(GpuPipeline, ReturnsTheFilesSizeQuantisedTo256Levels)
{
    test::TempDir dir;
    const std::string file = dir.file("odd.png");
    // The image is 37 rows by 300 columns of random bytes (seed 11); cv::Size takes the width
    // first, hence Size(300, 37) below.
    test::writeImage(file, test::randomImage(37, 300, CV_8UC3, 0, 256, 11));
    // -1 is a value the pipeline never reports, so it shows whether progress was written at all.
    ProgressCell progress{-1.0f};
    const cv::Mat result = run(file, 0.1f, 8.0f, false, &progress);
    ASSERT_EQ(result.size(), cv::Size(300, 37));
    ASSERT_EQ(result.type(), CV_32FC3);
    for (int y = 0; y < result.rows; ++y) {
        for (int x = 0; x < result.cols; ++x) {
            for (int k = 0; k < 3; ++k) {
                const float v = result.at<cv::Vec3f>(y, x)[k];
                // A value on the k/255 grid must equal its nearest level converted back exactly.
                // For example, 0.5 rounds to level 128, and 128/255 is not 0.5, so 0.5 fails.
                const float level = std::round(v * 255.0f);
                ASSERT_EQ(v, level * kByteToUnit) << y << "," << x;
                ASSERT_GE(level, 0.0f);
                ASSERT_LE(level, 255.0f);
            }
        }
    }
    // The last value left in the cell lies between 80 and 100: the pipeline reports progress, but
    // not completion.
    EXPECT_GT(progress.load(), 80.0f);
    EXPECT_LT(progress.load(), 100.0f);
}

TEST_P(GpuPipeline, GreyFileGivesThreeEqualChannels)
{
    test::TempDir dir;
    const std::string file = dir.file("grey.png");
    cv::Mat grey;
    // The grey crop is written as a single-channel file, so the pipeline must widen it to three
    // channels itself.
    cv::cvtColor(test::samplePhoto("astronaut.png")(cv::Rect(0, 0, 64, 48)), grey,
                 cv::COLOR_BGR2GRAY);
    test::writeImage(file, grey);
    const cv::Mat result = run(file, 0.02f, 2.0f, true);
    std::vector<cv::Mat> planes;
    cv::split(result, planes);
    // The channels must be exactly equal, not merely within one level.
    EXPECT_EQ(cv::norm(planes[0], planes[1], cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(planes[0], planes[2], cv::NORM_INF), 0.0);
}

// A run on the device is refused before any work, as on the CPU.
TEST_P(GpuPipeline, RefusesBadInputBeforeAnyWork)
{
    test::TempDir dir;
    const std::string file = dir.file("ok.png");
    test::writeImage(file, test::randomImage(8, 8, CV_8UC3, 0, 256, 1));
    // The Cuda test device maps to Device::Gpu and every other device to Device::Emulated. The
    // pre-filter is on so that sigmaS is among the checked values.
    const auto request = [&](const std::string& input, float lambda, float kappa, float sigmaS) {
        SmoothingRequest r;
        r.inputFile = input;
        r.device = which() == test::TestDevice::Cuda ? Device::Gpu : Device::Emulated;
        r.parameters.lambda = lambda;
        r.parameters.kappa = kappa;
        r.parameters.useBilateral = true;
        r.parameters.sigmaS = sigmaS;
        return r;
    };
    // There are four bad requests: a file that does not exist, lambda 0, kappa 0.5, and a NaN
    // sigmaS.
    for (const SmoothingRequest& r :
         {request(dir.file("missing.png"), 0.02f, 2.0f, 4.0f), request(file, 0.0f, 2.0f, 4.0f),
          request(file, 0.02f, 0.5f, 4.0f), request(file, 0.02f, 2.0f, NAN)}) {
        ProgressCell progress{-1.0f};
        const JobResult result = runJob(r, &progress);
        EXPECT_NE(result.status, JobResult::Status::Done);
        EXPECT_TRUE(result.smoothed.empty());
        // Progress still at -1 shows the refusal came before any reported work.
        EXPECT_EQ(progress.load(), -1.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, GpuPipeline, ::testing::ValuesIn(test::kTestDevices),
                         test::deviceParamName);

} // namespace
} // namespace quenza
