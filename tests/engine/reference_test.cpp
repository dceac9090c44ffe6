// The engine against an independent computation on real photographs.
#include "engine/cpu/processimage_cpu.h"
#include "engine/cpu/quenzaSmoothing_gold.h"
#include "engine/common/image_formats.h"
#include "tests/engine/fixtures.h"
#include "tests/engine/reference_solver.h"

#include <gtest/gtest.h>

namespace quenza {
namespace {

struct PhotoCase {
    const char* file;
    cv::Rect crop;
    float lambda, kappa;
};

class AgainstReference : public ::testing::TestWithParam<PhotoCase> {};

TEST_P(AgainstReference, EightBitResultsAgree)
{
    const auto c = GetParam();
    cv::Mat photo = test::samplePhoto(c.file)(c.crop).clone();
    cv::Mat input;
    photo.convertTo(input, CV_32FC3, kByteToUnit);

    cv::Mat output;
    quenzaSmoothingGold(output, input, c.lambda, c.kappa, nullptr, false);
    const cv::Mat got = toEightBit(output);
    const cv::Mat want = toEightBit(test::referenceSmoothing(input, c.lambda, c.kappa));

    // Float rounding differs between the two transforms, so a pixel near the
    // threshold may tip; everywhere else they agree to a level.
    EXPECT_LT(test::shareBeyond(got, want, 1), 0.001);
    EXPECT_LT(test::shareBeyond(got, want, 2), 0.0002);
    // And the photo really was flattened.
    EXPECT_GT(test::shareBeyond(got, photo, 8), 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Photos, AgainstReference,
    ::testing::Values(PhotoCase{"coffee.png", cv::Rect(100, 50, 256, 256), 0.02f, 2.0f},
                      PhotoCase{"astronaut.png", cv::Rect(0, 0, 512, 256), 0.01f, 4.0f}));

} // namespace
} // namespace quenza
