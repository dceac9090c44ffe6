// The CPU pipeline and the image-form helpers it shares with the GPU pipeline.
#include "engine/cpu/processimage_cpu.h"
#include "engine/cpu/quenzaSmoothing_gold.h"
#include "engine/common/image_formats.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fstream>

namespace quenza {
namespace {

TEST(Padding, RoundsEachSideUpToAMultipleOf256)
{
    const std::pair<int, int> cases[] = {{1, 256}, {255, 256}, {256, 256}, {257, 512},
                                         {300, 512}, {200, 256}, {2048, 2048}};
    for (const auto& [extent, padded] : cases)
        EXPECT_EQ(paddedExtent(extent), padded) << extent;
}

TEST(Padding, MirrorsAboutTheEdgePixelAtTheRightAndBottom)
{
    const cv::Mat image = test::randomImage(200, 300, CV_8UC3, 0, 256, 12);
    const cv::Mat padded = padToWorkingSize(image);
    ASSERT_EQ(padded.size(), cv::Size(512, 256));
    EXPECT_EQ(cv::norm(padded(cv::Rect(0, 0, 300, 200)), image, cv::NORM_INF), 0.0);
    EXPECT_EQ(padded.at<cv::Vec3b>(10, 300), image.at<cv::Vec3b>(10, 298));
    EXPECT_EQ(padded.at<cv::Vec3b>(200, 20), image.at<cv::Vec3b>(198, 20));

    const cv::Mat dot(1, 1, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat filled = padToWorkingSize(dot);
    ASSERT_EQ(filled.size(), cv::Size(256, 256));
    EXPECT_EQ(cv::norm(filled, cv::Mat(256, 256, CV_8UC3, cv::Scalar(1, 2, 3)), cv::NORM_INF), 0.0);
}

// A view into a larger image is padded from its own pixels, as its copy is: the
// pixels beyond the view are not the photo's.
TEST(Padding, AViewIsPaddedLikeItsCopy)
{
    const cv::Mat image = test::randomImage(300, 400, CV_8UC3, 0, 256, 5);
    const cv::Mat view = image(cv::Rect(50, 40, 200, 100));
    const cv::Mat padded = padToWorkingSize(view);
    ASSERT_EQ(padded.size(), cv::Size(256, 256));
    EXPECT_EQ(cv::norm(padded, padToWorkingSize(view.clone()), cv::NORM_INF), 0.0);
    EXPECT_EQ(padded.at<cv::Vec3b>(10, 200), view.at<cv::Vec3b>(10, 198));
}

TEST(ImageForms, PackingPutsBgrZeroInOneLittleEndianWord)
{
    const cv::Mat bgr(1, 1, CV_8UC3, cv::Scalar(0x11, 0x22, 0x33));
    const cv::Mat packed = packBgr0(bgr);
    EXPECT_EQ(packed.at<uint32_t>(0, 0), 0x00332211u);
    cv::Mat back;
    unpackBgr0(packed, back);
    EXPECT_EQ(back.at<cv::Vec3b>(0, 0), cv::Vec3b(0x11, 0x22, 0x33));
}

TEST(ImageForms, EightBitConversionRoundsAndSaturates)
{
    const cv::Mat values = (cv::Mat_<float>(1, 6) << -0.2f, 0.2f, 1.3f, 0.5f, 1.0f, 0.0f);
    const cv::Mat bytes = toEightBit(values.reshape(3, 1 * 2));
    const uchar expected[] = {0, 51, 255, 128, 255, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(bytes.ptr<uchar>()[i], expected[i]) << i;
}

class Pipeline : public ::testing::Test {
protected:
    test::TempDir dir;
};

TEST_F(Pipeline, ResultHasTheFilesSizeWhateverTheMargin)
{
    const auto path = dir.file("wide.png");
    test::writeImage(path, test::randomImage(200, 300, CV_8UC3, 0, 256, 3));
    const cv::Mat result = test::smoothFileCpu(path, 0.02f, 2.0f, false, 4.0f, 0.1f, nullptr);
    EXPECT_EQ(result.type(), CV_32FC3);
    EXPECT_EQ(result.rows, 200);
    EXPECT_EQ(result.cols, 300);
}

TEST_F(Pipeline, SinglePixelImageComesBackUnchanged)
{
    const auto path = dir.file("dot.png");
    test::writeImage(path, cv::Mat(1, 1, CV_8UC3, cv::Scalar(10, 100, 200)));
    const cv::Mat result = test::smoothFileCpu(path, 0.02f, 2.0f, false, 4.0f, 0.1f, nullptr);
    ASSERT_EQ(result.size(), cv::Size(1, 1));
    EXPECT_EQ(toEightBit(result).at<cv::Vec3b>(0, 0), cv::Vec3b(10, 100, 200));
}

TEST_F(Pipeline, GreyFileGivesThreeEqualChannels)
{
    const auto path = dir.file("grey.png");
    test::writeImage(path, test::randomImage(40, 50, CV_8UC1, 0, 256, 6));
    const cv::Mat result = test::smoothFileCpu(path, 0.02f, 2.0f, true, 4.0f, 0.1f, nullptr);
    std::vector<cv::Mat> channels;
    cv::split(result, channels);
    EXPECT_EQ(cv::norm(channels[0], channels[1], cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(channels[0], channels[2], cv::NORM_INF), 0.0);
}

TEST_F(Pipeline, ProgressBandDependsOnThePreFilter)
{
    const auto path = dir.file("small.png");
    test::writeImage(path, test::randomImage(30, 30, CV_8UC3, 0, 256, 1));
    const float last = betaSchedule(0.02f, 2.0f).back();
    for (const bool bilateral : {false, true}) {
        ProgressCell cell{-1.0f};
        test::smoothFileCpu(path, 0.02f, 2.0f, bilateral, 4.0f, 0.1f, &cell);
        EXPECT_EQ(cell.load(), solverProgress(last, 0.02f, 2.0f, bilateral)) << bilateral;
    }
}

TEST_F(Pipeline, PreFilterParametersMatterOnlyWhenItRuns)
{
    const auto path = dir.file("photo.png");
    test::writeImage(path, test::samplePhoto("coffee.png")(cv::Rect(200, 100, 64, 64)));
    const auto run = [&](bool bilateral, float s, float r) {
        return toEightBit(test::smoothFileCpu(path, 0.02f, 2.0f, bilateral, s, r, nullptr));
    };
    EXPECT_EQ(cv::norm(run(false, 4.0f, 0.1f), run(false, 1.0f, 0.9f), cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(run(true, 4.0f, 0.1f), run(false, 4.0f, 0.1f), cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(run(true, 4.0f, 0.1f), run(true, 1.0f, 0.1f), cv::NORM_INF), 0.0);
}

TEST_F(Pipeline, StopRequestDuringThePreFilterEndsTheRun)
{
    const auto path = dir.file("small.png");
    test::writeImage(path, test::randomImage(8, 8, CV_8UC3, 0, 256, 1));
    StopFlag stop{true};
    EXPECT_THROW(test::smoothFileCpu(path, 0.02f, 2.0f, true, 4.0f, 0.1f, nullptr, &stop), RunStopped);
}

} // namespace
} // namespace quenza
