// The CPU pipeline and the image-form helpers it shares with the GPU pipeline.
#include "engine/cpu/bilateralfilter_cpu.h"
#include "engine/cpu/processimage_cpu.h"
#include "engine/cpu/quenzaSmoothing_gold.h"
#include "engine/common/image_formats.h"
#include "engine/common/parameter_rules.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>

namespace quenza {
namespace {

TEST(Padding, RoundsEachSideUpToAMultipleOf256)
{
    // Pairs of (extent, expected padded extent): 257 needs a second block of 256 and so gives 512,
    // and even an extent of 1 gets a full 256.
    const std::pair<int, int> cases[] = {{1, 256}, {255, 256}, {256, 256}, {257, 512},
                                         {300, 512}, {200, 256}, {2048, 2048}};
    for (const auto& [extent, padded] : cases)
        EXPECT_EQ(paddedExtent(extent), padded) << extent;
}

TEST(Padding, MirrorsAboutTheEdgePixelAtTheRightAndBottom)
{
    const cv::Mat image = test::randomImage(200, 300, CV_8UC3, 0, 256, 12);
    // The image is 200 rows by 300 columns, and cv::Size is (width, height), so the expected size
    // is 512 wide and 256 tall.
    const cv::Mat padded = padToWorkingSize(image);
    ASSERT_EQ(padded.size(), cv::Size(512, 256));
    EXPECT_EQ(cv::norm(padded(cv::Rect(0, 0, 300, 200)), image, cv::NORM_INF), 0.0);
    // Column 300 is the first padded column; mirroring about edge column 299 maps it to 298, not
    // to 299 itself.
    EXPECT_EQ(padded.at<cv::Vec3b>(10, 300), image.at<cv::Vec3b>(10, 298));
    EXPECT_EQ(padded.at<cv::Vec3b>(200, 20), image.at<cv::Vec3b>(198, 20));

    // A single pixel has nothing but itself to mirror, so the test expects the whole 256×256 to
    // carry its value.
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
    // A 200-wide, 100-tall view, which pads to 256×256; its parent has real pixels beyond the view
    // that must not be read.
    const cv::Mat view = image(cv::Rect(50, 40, 200, 100));
    const cv::Mat padded = padToWorkingSize(view);
    ASSERT_EQ(padded.size(), cv::Size(256, 256));
    EXPECT_EQ(cv::norm(padded, padToWorkingSize(view.clone()), cv::NORM_INF), 0.0);
    // Column 200 is just past the view's right edge and mirrors to the view's column 198.
    EXPECT_EQ(padded.at<cv::Vec3b>(10, 200), view.at<cv::Vec3b>(10, 198));
}

TEST(ImageForms, PackingPutsBgrZeroInOneLittleEndianWord)
{
    const cv::Mat bgr(1, 1, CV_8UC3, cv::Scalar(0x11, 0x22, 0x33));
    const cv::Mat packed = packBgr0(bgr);
    // With B = 0x11, G = 0x22, R = 0x33 and a zero byte stored in that order, a little-endian read
    // gives 0x00332211.
    EXPECT_EQ(packed.at<uint32_t>(0, 0), 0x00332211u);
    cv::Mat back;
    unpackBgr0(packed, back);
    EXPECT_EQ(back.at<cv::Vec3b>(0, 0), cv::Vec3b(0x11, 0x22, 0x33));
}

TEST(ImageForms, EightBitConversionRoundsAndSaturates)
{
    const cv::Mat values = (cv::Mat_<float>(1, 6) << -0.2f, 0.2f, 1.3f, 0.5f, 1.0f, 0.0f);
    const cv::Mat bytes = toEightBit(values.reshape(3, 1 * 2));
    // Traced: −0.2 saturates to 0, 0.2·255 = 51, 1.3 saturates to 255, 0.5·255 = 127.5 is expected
    // as 128, and 1.0 gives 255.
    const uchar expected[] = {0, 51, 255, 128, 255, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(bytes.ptr<uchar>()[i], expected[i]) << i;
}

class Pipeline : public ::testing::Test {
protected:
    // Each test writes its input file into this temporary directory.
    test::TempDir dir;
};

TEST_F(Pipeline, ResultHasTheFilesSizeWhateverTheMargin)
{
    const auto path = dir.file("wide.png");
    test::writeImage(path, test::randomImage(200, 300, CV_8UC3, 0, 256, 3));
    // Arguments are lambda, kappa, pre-filter on or off, the spatial sigma given to the Gaussian
    // table, and the range sigma. Internally 200×300 pads to 256×512, so the result has to be
    // cropped back.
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
    // The padded image is one constant value, which the solver keeps as it is, so the bytes come
    // back equal after the eight-bit conversion.
    EXPECT_EQ(toEightBit(result).at<cv::Vec3b>(0, 0), cv::Vec3b(10, 100, 200));
}

TEST_F(Pipeline, GreyFileGivesThreeEqualChannels)
{
    const auto path = dir.file("grey.png");
    test::writeImage(path, test::randomImage(40, 50, CV_8UC1, 0, 256, 6));
    // The file is read as one grey channel and run with the pre-filter, yet the result has three
    // channels that must match exactly.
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
    // Progress is reported for each beta, so the cell should end holding the value for the last
    // one.
    const float last = betaSchedule(0.02f, 2.0f).back();
    for (const bool bilateral : {false, true}) {
        // The −1 start value shows whether anything was written at all.
        ProgressCell cell{-1.0f};
        test::smoothFileCpu(path, 0.02f, 2.0f, bilateral, 4.0f, 0.1f, &cell);
        // The same beta lands in a different band depending on whether the pre-filter ran first.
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
    // With the pre-filter off, its spatial and range sigmas must have no effect on the result.
    EXPECT_EQ(cv::norm(run(false, 4.0f, 0.1f), run(false, 1.0f, 0.9f), cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(run(true, 4.0f, 0.1f), run(false, 4.0f, 0.1f), cv::NORM_INF), 0.0);
    // With the pre-filter on, changing only the spatial sigma from 4 to 1 must change the result.
    EXPECT_GT(cv::norm(run(true, 4.0f, 0.1f), run(true, 1.0f, 0.1f), cv::NORM_INF), 0.0);
}

TEST_F(Pipeline, StopRequestDuringThePreFilterEndsTheRun)
{
    const auto path = dir.file("small.png");
    test::writeImage(path, test::randomImage(8, 8, CV_8UC3, 0, 256, 1));
    // The flag is already set before the run starts, with the pre-filter on, so the run is
    // expected to throw rather than return an image.
    StopFlag stop{true};
    EXPECT_THROW(test::smoothFileCpu(path, 0.02f, 2.0f, true, 4.0f, 0.1f, nullptr, &stop), RunStopped);
}

// The pipeline's three-channel road written out with the engine's own pieces,
// without the grey shortcut: padding, the pre-filter on packed words, the
// conversion to floats, the solver on three channels, the crop.
cv::Mat threeChannelPieces(const cv::Mat& bgr, bool bilateral, float lambda, float kappa)
{
    // Padding comes first so the pre-filter and the solver both see the working size, for example
    // 170×301 padded to 256×512.
    cv::Mat working = padToWorkingSize(bgr);
    if (bilateral) {
        // The pre-filter works on packed bytes, so float input is reduced to eight bits before it
        // is packed.
        if (working.depth() != CV_8U)
            working = toEightBit(working);
        const cv::Mat packedIn = packBgr0(working);
        // CV_8UC4 gives four bytes per pixel, one 32-bit word, which matches the packed input.
        cv::Mat packedOut = cv::Mat::zeros(working.size(), CV_8UC4);
        const std::vector<float> table = generateGaussianCpu(4.0f, kBilateralRadius);
        bilateralFilterCpu(packedIn.ptr<uint32_t>(), packedOut.ptr<uint32_t>(), 0.1f,
                           working.cols, working.rows, kBilateralRadius, table.data(), nullptr);
        // Unpacking writes three-channel bytes back into working, which the next step converts to
        // floats.
        unpackBgr0(packedOut, working);
    }
    // Only byte data is scaled to floats; float input that skipped the pre-filter is passed on as
    // it is.
    if (working.depth() == CV_8U)
        working.convertTo(working, CV_32FC3, kByteToUnit, 0.0);
    cv::Mat solved;
    quenzaSmoothingGold(solved, working, lambda, kappa, nullptr, bilateral);
    // Crops the padded result to the input's rows and columns, and the clone detaches it from the
    // padded buffer.
    return solved(cv::Range(0, bgr.rows), cv::Range(0, bgr.cols)).clone();
}

// Same type, same size and the same bytes in every row.
::testing::AssertionResult sameBits(const cv::Mat& got, const cv::Mat& want)
{
    // Type and size are checked first so that rowBytes is the same for both images.
    if (got.type() != want.type() || got.size() != want.size())
        return ::testing::AssertionFailure() << "type or size differs";
    // Rows are compared one at a time because either Mat may be a view with gaps between rows;
    // memcmp compares bit patterns, so even equal-valued floats with different bits count as
    // different.
    const size_t rowBytes = size_t(got.cols) * got.elemSize();
    for (int y = 0; y < got.rows; ++y) {
        if (std::memcmp(got.ptr(y), want.ptr(y), rowBytes) != 0)
            return ::testing::AssertionFailure() << "row " << y << " differs";
    }
    return ::testing::AssertionSuccess();
}

cv::Mat greyPhoto()
{
    cv::Mat grey;
    // A 301×170 crop pads to 512×256, so both dimensions need padding.
    cv::cvtColor(test::samplePhoto("coffee.png")(cv::Rect(40, 30, 301, 170)), grey,
                 cv::COLOR_BGR2GRAY);
    return grey;
}

cv::Mat asThreeChannels(const cv::Mat& grey)
{
    cv::Mat bgr;
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

struct GreyCase {
    const char* name;
    std::function<cv::Mat()> image; // handed to the pipeline
    bool bilateral;
    // kappa comes before lambda, so a case that adds a single number after bilateral sets kappa
    // only.
    float kappa = 2.0f;
    float lambda = 0.02f;
};

// GoogleTest prints a parameter through this, so failures name the case.
void PrintTo(const GreyCase& c, std::ostream* os) { *os << c.name; }

class GreyPhotos : public ::testing::TestWithParam<GreyCase> {};

// A grey image, whatever its form, gives bit for bit what its three equal
// channels give on the three-channel road, three times.
TEST_P(GreyPhotos, GiveTheThreeChannelResultBitForBit)
{
    const GreyCase c = GetParam();
    const cv::Mat image = c.image();
    // A one-channel input is expected to match the three-channel pieces run on its three-channel
    // copy.
    const cv::Mat bgr = image.channels() == 1 ? asThreeChannels(image) : image;
    // The parameters are lambda, kappa, pre-filter on or off, spatial sigma and range sigma, in
    // the same order as in smoothFileCpu.
    const cv::Mat got = processImageCpu(image, {c.lambda, c.kappa, c.bilateral, 4.0f, 0.1f}, nullptr);
    EXPECT_TRUE(sameBits(got, threeChannelPieces(bgr, c.bilateral, c.lambda, c.kappa)));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, GreyPhotos,
    ::testing::Values(
        GreyCase{"bytes", [] { return asThreeChannels(greyPhoto()); }, false},
        GreyCase{"bytesPreFiltered", [] { return asThreeChannels(greyPhoto()); }, true},
        GreyCase{"bytesSlowSchedule", [] { return asThreeChannels(greyPhoto()); }, false, 1.05f},
        GreyCase{"oneChannelPreFiltered", [] { return greyPhoto(); }, true},
        GreyCase{"floats",
                 [] {
                     // Values between the byte levels, so no step rounds them away.
                     cv::Mat f;
                     greyPhoto().convertTo(f, CV_32F, 1.0 / 256, 0.001);
                     return asThreeChannels(f);
                 },
                 false},
        GreyCase{"floatsOneChannelPreFiltered",
                 [] {
                     cv::Mat f;
                     // The same off-level values kept as one channel; with the pre-filter on, the
                     // pieces reduce them to bytes first.
                     greyPhoto().convertTo(f, CV_32F, 1.0 / 256, 0.001);
                     return f;
                 },
                 true},
        // One iteration, at threshold λ/β = 1. Pixel (3, 3) has h = S(3, 4) and
        // v = S(4, 3): its three-channel energy, summed term by term, is exactly
        // 1 and keeps its gradient, while 3·(h² + v²) would be just below 1 and
        // drop it.
        GreyCase{"floatsOnTheThreshold",
                 [] {
                     // lambda 50000 and kappa 4 give the betas 50000 and then 200000, and the
                     // second is past 100000, so there is exactly one iteration.
                     cv::Mat f = cv::Mat::zeros(8, 8, CV_32FC1);
                     f.at<float>(3, 4) = 0.20591572f;
                     f.at<float>(4, 3) = 0.53938115f;
                     return f;
                 },
                 false, 4.0f, 50000.0f},
        // Fine noise on a ramp: many pixels near every threshold of the schedule.
        GreyCase{"syntheticRampAndNoise",
                 [] {
                     // 2x + y reaches at most 2·89 + 69 = 247, so adding noise of up to 6 stays
                     // below 255 and the saturating addition never clips.
                     cv::Mat ramp(70, 90, CV_8UC1);
                     for (int y = 0; y < ramp.rows; ++y)
                         for (int x = 0; x < ramp.cols; ++x)
                             ramp.at<uchar>(y, x) = uchar(2 * x + y);
                     return asThreeChannels(ramp + test::randomImage(70, 90, CV_8UC1, 0, 6, 4));
                 },
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// One sample away from grey, in the last pixel: the colour road, whose result is
// no longer three equal channels.
TEST(GreyPhotos, OneDifferingSampleTakesTheColourRoad)
{
    cv::Mat bgr = asThreeChannels(greyPhoto());
    // Changing only the third sample of the bottom-right pixel is enough to make the image no
    // longer grey.
    bgr.at<cv::Vec3b>(bgr.rows - 1, bgr.cols - 1)[2] += 40;
    const cv::Mat got = processImageCpu(bgr, {0.02f, 2.0f, false, 4.0f, 0.1f}, nullptr);
    // Even on the colour road, the result must match the pieces bit for bit.
    EXPECT_TRUE(sameBits(got, threeChannelPieces(bgr, false, 0.02f, 2.0f)));
    std::vector<cv::Mat> channels;
    cv::split(got, channels);
    // Once the channels differ in the input, channels 0 and 2 of the result must differ too.
    EXPECT_GT(cv::norm(channels[0], channels[2], cv::NORM_INF), 0.0);
}

} // namespace
} // namespace quenza
