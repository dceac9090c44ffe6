// The CPU solver: schedule, progress, invariants, the threshold rule and errors.
#include "engine/cpu/quenzaSmoothing_gold.h"
#include "tests/engine/fixtures.h"
#include "tests/engine/reference_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quenza {
namespace {

using test::randomImage;

double maxAbsDiff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

struct ScheduleCase {
    float lambda, kappa;
    size_t iterations;
};

class BetaScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(BetaScheduleTest, IterationCountAndGrowth)
{
    const auto c = GetParam();
    const std::vector<float> betas = betaSchedule(c.lambda, c.kappa);
    ASSERT_EQ(betas.size(), c.iterations);
    // The 100000 case has no betas, so there is no first or last value to check.
    if (betas.empty())
        return;
    EXPECT_EQ(betas.front(), c.lambda);
    for (size_t i = 1; i < betas.size(); ++i)
        EXPECT_EQ(betas[i], betas[i - 1] * c.kappa);
    EXPECT_LT(betas.back(), 100000.0f);
    // The last beta is below the stopping value, and one more step would reach it.
    EXPECT_GE(betas.back() * c.kappa, 100000.0f);
}

// Traced: 0.02·2²² = 83886.08 < 100000 ≤ 0.02·2²³, so there are 23 betas; 0.1·8⁶ = 26214.4 gives
// 7; lambda 100000 is not below the stop, so there are 0.
INSTANTIATE_TEST_SUITE_P(Table, BetaScheduleTest,
                         ::testing::Values(ScheduleCase{0.02f, 2.0f, 23},
                                           ScheduleCase{0.02f, 1.05f, 317},
                                           ScheduleCase{0.005f, 1.05f, 345},
                                           ScheduleCase{0.005f, 2.0f, 25},
                                           ScheduleCase{0.1f, 8.0f, 7},
                                           ScheduleCase{100000.0f, 2.0f, 0}));

TEST(SolverProgress, FollowsTheLogarithmicScheduleInBothBands)
{
    const std::vector<float> betas = betaSchedule(0.02f, 2.0f);
    // Each step adds 100·ln κ / ln(100000/λ) percent, and 100000/0.02 = 5e6.
    const double step = 100.0 * std::log(2.0) / std::log(5e6);
    for (size_t i = 0; i < betas.size(); ++i) {
        const double plain = i * step;
        EXPECT_NEAR(solverProgress(betas[i], 0.02f, 2.0f, false), plain, 1e-3) << i;
        // With the pre-filter, the solver's band runs from 40 to 100, so the same value is scaled
        // by 0.6 and moved up by 40.
        EXPECT_NEAR(solverProgress(betas[i], 0.02f, 2.0f, true), 40 + 0.6 * plain, 1e-3) << i;
    }
    // The last of 23 betas is i = 22: 22·100·ln 2 / ln 5e6 ≈ 22·4.494 ≈ 98.86.
    EXPECT_NEAR(solverProgress(betas.back(), 0.02f, 2.0f, false), 98.9, 0.05);
}

TEST(Solver, LeavesTheLastIterationsProgressInTheCell)
{
    const cv::Mat input = randomImage(8, 8, CV_32FC3, 0, 1);
    for (const bool prefiltered : {false, true}) {
        ProgressCell cell{-1.0f};
        cv::Mat output;
        quenzaSmoothingGold(output, input, 0.02f, 2.0f, &cell, prefiltered);
        const float last = betaSchedule(0.02f, 2.0f).back();
        EXPECT_EQ(cell.load(), solverProgress(last, 0.02f, 2.0f, prefiltered));
        // The value is reported at the start of each iteration, so even the last one stays below
        // 100 (about 98.9 here).
        EXPECT_LT(cell.load(), 100.0f);
    }
}

TEST(Solver, NullProgressGivesTheSameResult)
{
    const cv::Mat input = randomImage(16, 24, CV_32FC3, 0, 1, 7);
    ProgressCell cell{-1.0f};
    cv::Mat withCell, withoutCell;
    quenzaSmoothingGold(withCell, input, 0.01f, 2.0f, &cell, false);
    quenzaSmoothingGold(withoutCell, input, 0.01f, 2.0f, nullptr, false);
    // Reporting progress must not change a single number of the result.
    EXPECT_EQ(maxAbsDiff(withCell, withoutCell), 0.0);
}

TEST(Solver, ConstantImageIsAFixedPoint)
{
    const cv::Mat input(32, 16, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75));
    cv::Mat output;
    quenzaSmoothingGold(output, input, 0.02f, 2.0f, nullptr, false);
    // All differences are zero and get dropped; only the zero frequency is nonzero, and its
    // denominator is 1, so S equals I.
    EXPECT_LT(maxAbsDiff(output, input), 1e-5);
}

TEST(Solver, PreservesTheMeanOfEveryChannel)
{
    const cv::Mat input = randomImage(32, 48, CV_32FC3, 0, 1, 3);
    cv::Mat output;
    // The zero-frequency term is divided by 1 and the divergence has none, so each channel's mean
    // is kept.
    quenzaSmoothingGold(output, input, 0.05f, 2.0f, nullptr, false);
    const cv::Scalar before = cv::mean(input), after = cv::mean(output);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(after[k], before[k], 1e-5) << k;
    EXPECT_GT(maxAbsDiff(output, input), 0.05); // and it did smooth
}

// On a torus, moving the picture moves the result: a block cut in two by the
// image's border is smoothed exactly like the same block in the middle.
TEST(Solver, DifferencesWrapAroundTheBorders)
{
    cv::Mat centred(32, 32, CV_32FC3, cv::Scalar::all(0.2));
    centred(cv::Rect(12, 10, 8, 12)).setTo(cv::Scalar(0.9, 0.6, 0.3));
    centred += randomImage(32, 32, CV_32FC3, -0.02, 0.02, 11);
    // The block covers x 12–19 and y 10–21; shifted, it covers x 29–36 and y 26–37 modulo 32, so
    // it crosses both wraps.
    const int dy = 16, dx = 17; // the block now straddles both the bottom/top and right/left borders
    cv::Mat shifted(centred.size(), centred.type());
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            shifted.at<cv::Vec3f>((y + dy) % 32, (x + dx) % 32) = centred.at<cv::Vec3f>(y, x);

    cv::Mat outCentred, outShifted;
    quenzaSmoothingGold(outCentred, centred, 0.02f, 2.0f, nullptr, false);
    quenzaSmoothingGold(outShifted, shifted, 0.02f, 2.0f, nullptr, false);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const cv::Vec3f a = outCentred.at<cv::Vec3f>(y, x);
            const cv::Vec3f b = outShifted.at<cv::Vec3f>((y + dy) % 32, (x + dx) % 32);
            // The transforms round differently at each position, so agreement is checked to within
            // 1e-4 rather than bit for bit.
            ASSERT_LT(cv::norm(a - b), 1e-4) << y << "," << x;
        }
}

// One iteration (β = λ, so the threshold λ/β is exactly 1) on a single bright
// pixel whose neighbours' gradient energies sit exactly on, or just under, it.
cv::Mat spike(int type, const cv::Vec3f& value)
{
    cv::Mat image = cv::Mat::zeros(8, 8, type);
    if (type == CV_32F)
        image.at<float>(3, 3) = value[0];
    else
        image.at<cv::Vec3f>(3, 3) = value;
    return image;
}

TEST(SolverThreshold, EnergyEqualToTheThresholdKeepsTheGradient)
{
    // Pixels (3, 2) and (2, 3) see a difference of exactly 1: energy 1 = threshold.
    const cv::Mat input = spike(CV_32F, {1.0f, 0, 0});
    cv::Mat output;
    // lambda 50000 and kappa 4 give the single beta 50000 (the next one, 200000, passes 100000),
    // so the threshold is 50000/50000 = 1.
    quenzaSmoothingGold(output, input, 50000.0f, 4.0f, nullptr, false);
    EXPECT_LT(maxAbsDiff(output, input), 1e-4); // every gradient kept: S stays I

    // One ulp below 1, so the energy at the two neighbours falls just under the threshold.
    const cv::Mat below = spike(CV_32F, {std::nextafter(1.0f, 0.0f), 0, 0});
    quenzaSmoothingGold(output, below, 50000.0f, 4.0f, nullptr, false);
    EXPECT_GT(maxAbsDiff(output, below), 0.1); // the two neighbours lost theirs
}

TEST(SolverThreshold, EnergyIsSummedOverChannels)
{
    // At the spike itself h = v = −(0.5, 0.5, 0): 0.25 in each of four terms, 1 in
    // all. Any single channel alone would fall below the threshold.
    const cv::Vec3f onThreshold{0.5f, 0.5f, 0.0f};
    // Only channel 0 moves down by one ulp, which takes the four-term sum just under 1.
    const cv::Vec3f justBelow{std::nextafter(0.5f, 0.0f), 0.5f, 0.0f};
    cv::Mat kept, lost;
    quenzaSmoothingGold(kept, spike(CV_32FC3, onThreshold), 50000.0f, 4.0f, nullptr, false);
    quenzaSmoothingGold(lost, spike(CV_32FC3, justBelow), 50000.0f, 4.0f, nullptr, false);
    const cv::Vec3f keptSpike = kept.at<cv::Vec3f>(3, 3), lostSpike = lost.at<cv::Vec3f>(3, 3);
    // Kept, the spike survives in both channels; lost, both channels flatten together.
    EXPECT_GT(keptSpike[0] - lostSpike[0], 0.1);
    EXPECT_GT(keptSpike[1] - lostSpike[1], 0.1);
    // The reference solver agrees on both sides of the threshold, so the cut is the same rule in
    // both implementations.
    EXPECT_LT(maxAbsDiff(kept, test::referenceSmoothing(spike(CV_32FC3, onThreshold), 50000.0f, 4.0f)), 1e-4);
    EXPECT_LT(maxAbsDiff(lost, test::referenceSmoothing(spike(CV_32FC3, justBelow), 50000.0f, 4.0f)), 1e-4);
}

TEST(Solver, OneChannelInputGivesOneChannelOutput)
{
    const cv::Mat input = randomImage(16, 32, CV_32F, 0, 1, 5);
    cv::Mat output;
    quenzaSmoothingGold(output, input, 0.02f, 2.0f, nullptr, false);
    EXPECT_EQ(output.type(), CV_32F);
    EXPECT_EQ(output.size(), input.size());
    // A one-channel input must give what the reference computes for the same plane.
    EXPECT_LT(maxAbsDiff(output, test::referenceSmoothing(input, 0.02f, 2.0f)), 1e-3);
}

TEST(Solver, LambdaAtTheStoppingValueReturnsTheInputAndWritesNoProgress)
{
    const cv::Mat input = randomImage(8, 8, CV_32FC3, 0, 1);
    ProgressCell cell{-1.0f};
    cv::Mat output;
    // lambda is already 100000, so the schedule is empty: the output is the input and no progress
    // is written.
    quenzaSmoothingGold(output, input, 100000.0f, 2.0f, &cell, false);
    EXPECT_EQ(maxAbsDiff(output, input), 0.0);
    EXPECT_EQ(cell.load(), -1.0f);
}

TEST(Solver, TinyImagesAreSmoothedWithoutOverrunningTheirBuffers)
{
    // cv::Size is (width, height), so (1, 5) is 5 rows by 1 column; along a dimension of 1 the
    // wrapped difference is a pixel minus itself.
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(1, 5), cv::Size(6, 1), cv::Size(2, 2)}) {
        const cv::Mat input = randomImage(size.height, size.width, CV_32FC3, 0, 1, 9);
        cv::Mat output;
        quenzaSmoothingGold(output, input, 0.02f, 2.0f, nullptr, false);
        ASSERT_EQ(output.size(), size);
        const cv::Scalar before = cv::mean(input), after = cv::mean(output);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(after[k], before[k], 1e-5) << size;
        if (size.width > 1 && size.height > 1) {
            EXPECT_LT(maxAbsDiff(output, test::referenceSmoothing(input, 0.02f, 2.0f)), 1e-3)
                << size;
        }
    }
}

TEST(SolverErrors, WrongInputTypeRaisesTheAssertionAndTouchesNothing)
{
    const cv::Mat input(8, 8, CV_8UC3, cv::Scalar::all(7));
    cv::Mat output(2, 2, CV_8U, cv::Scalar(42));
    ProgressCell cell{-1.0f};
    try {
        quenzaSmoothingGold(output, input, 0.02f, 2.0f, &cell, false);
        FAIL() << "no exception";
    } catch (const cv::Exception& e) {
        // −215 is OpenCV's cv::Error::StsAssert, the code a failing CV_Assert raises.
        EXPECT_EQ(e.code, -215);
        // The message is the text of the assertion, which names the solver's input parameter.
        EXPECT_EQ(e.err, "h_Data.type() == CV_32F || h_Data.type() == CV_32FC3");
        EXPECT_NE(e.file.find("quenzaSmoothing_gold"), std::string::npos) << e.file;
        EXPECT_GT(e.line, 0);
    }
    EXPECT_EQ(cell.load(), -1.0f);
    EXPECT_EQ(output.type(), CV_8U);
    // The output keeps its old type and contents, so the check runs before anything is written.
    EXPECT_EQ(output.at<uchar>(0, 0), 42);
}

struct BadParameters {
    const char* name;
    float lambda, kappa;
};

class SolverRejects : public ::testing::TestWithParam<BadParameters> {};

TEST_P(SolverRejects, ScheduleThatCannotEnd)
{
    const auto c = GetParam();
    const cv::Mat input = randomImage(4, 4, CV_32FC3, 0, 1);
    cv::Mat output;
    ProgressCell cell{-1.0f};
    try {
        quenzaSmoothingGold(output, input, c.lambda, c.kappa, &cell, false);
        FAIL() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsOutOfRange);
        EXPECT_FALSE(e.err.empty());
    }
    EXPECT_EQ(cell.load(), -1.0f);
    // A rejected schedule leaves the output empty and writes no progress.
    EXPECT_TRUE(output.empty());
}

// Zero lambda stays 0 under multiplication, kappa of 1 keeps beta at lambda, and kappa 0.5 makes
// it shrink, so none of these reaches 100000.
INSTANTIATE_TEST_SUITE_P(
    Cases, SolverRejects,
    ::testing::Values(BadParameters{"zeroLambda", 0.0f, 2.0f},
                      BadParameters{"negativeLambda", -0.02f, 2.0f},
                      BadParameters{"nanLambda", NAN, 2.0f},
                      BadParameters{"infiniteLambda", INFINITY, 2.0f},
                      BadParameters{"kappaOne", 0.02f, 1.0f},
                      BadParameters{"kappaBelowOne", 0.02f, 0.5f},
                      BadParameters{"nanKappa", 0.02f, NAN},
                      BadParameters{"infiniteKappa", 0.02f, INFINITY},
                      BadParameters{"kappaOneUlpAboveOne", 0.02f, std::nextafter(1.0f, 2.0f)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SolverErrors, EmptyInputIsRejected)
{
    cv::Mat output;
    EXPECT_THROW(quenzaSmoothingGold(output, cv::Mat(0, 0, CV_32FC3), 0.02f, 2.0f, nullptr, false),
                 cv::Exception);
}

TEST(Solver, StopRequestEndsTheRunWithoutAResult)
{
    const cv::Mat input = randomImage(16, 16, CV_32FC3, 0, 1);
    cv::Mat output;
    // The stop request is already set when the run starts; the run throws, and the output stays
    // empty.
    StopFlag stop{true};
    EXPECT_THROW(quenzaSmoothingGold(output, input, 0.02f, 2.0f, nullptr, false, &stop),
                 RunStopped);
    EXPECT_TRUE(output.empty());
}

} // namespace
} // namespace quenza
