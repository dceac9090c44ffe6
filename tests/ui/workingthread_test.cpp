// The worker: what it hands back after a run, a failure or a stop.
// GoogleTest rather than Qt Test, so that the test script can also run it under
// ThreadSanitizer (Qt Test's own watchdog thread trips it).
#include "engine/common/image_formats.h"
#include "engine/gpu/gpu_turn.h"
#include "quenza/job.h"
#include "view/workingthread.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;

// The same two-tone pattern the other UI tests use, written as PNG.
std::string writePattern(const fs::path& path, int width, int height)
{
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at<cv::Vec3b>(y, x) = x < width / 2
                                            ? cv::Vec3b(uchar(40 + (x * 7 + y * 3) % 20), 90, 200)
                                            : cv::Vec3b(220, uchar(150 + (x + y) % 15), 30);
    std::vector<uchar> png;
    cv::imencode(".png", image, png);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                std::streamsize(png.size()));
    return path.string();
}

class WorkingThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fresh folder of its own, so that several runs of this test at once
        // (two builds' suites, say) never share files.
        std::string pattern = (fs::temp_directory_path() / "quenza-worker-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
};

// Waits for the worker's run to end.
void finish(WorkingThread& worker)
{
    ASSERT_TRUE(worker.wait(std::chrono::minutes(5)));
    ASSERT_TRUE(worker.isDone());
}

struct RunCase {
    const char* name;
    bool bilateral;
    float kappa;
};

class WorkingThreadRun : public WorkingThreadTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(WorkingThreadRun, GivesTheEngineResultInEightBits)
{
    SmoothingJob job;
    job.fileName = writePattern(m_dir / "in.png", 48, 32);
    job.device = quenza::Device::Cpu;
    job.parameters.kappa = GetParam().kappa;
    job.parameters.useBilateral = GetParam().bilateral;

    WorkingThread worker(job);
    finish(worker);
    ASSERT_FALSE(worker.isFailed()) << worker.errorText();
    EXPECT_GE(worker.runningTime(), 0.0f);

    const cv::Mat result = worker.result();
    ASSERT_EQ(result.type(), CV_8UC3);
    ASSERT_EQ(result.size(), cv::Size(48, 32));
    // The same job run directly and converted the documented way (×255, rounded,
    // saturated) gives the same picture.
    quenza::SmoothingRequest request;
    request.inputFile = job.fileName;
    request.parameters = job.parameters;
    const cv::Mat expected = quenza::toEightBit(quenza::runJob(request).smoothed);
    EXPECT_LE(cv::norm(result, expected, cv::NORM_INF), 1.0);
    // The picture's two halves stay apart.
    EXPECT_GT(std::abs(int(result.at<cv::Vec3b>(16, 5)[0]) - int(result.at<cv::Vec3b>(16, 42)[0])),
              100);
    // The engine reported its progress.
    EXPECT_GE(worker.progress(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Jobs, WorkingThreadRun,
                         ::testing::Values(RunCase{"SolverAlone", false, 2.0f},
                                           RunCase{"WithPreFilter", true, 4.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    const char* file;
    float lambda;
    const char* mentions;
};

class WorkingThreadFailure : public WorkingThreadTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WorkingThreadFailure, IsReportedNotThrown)
{
    writePattern(m_dir / "in.png", 16, 16);
    std::ofstream(m_dir / "text.png") << "no picture here";

    SmoothingJob job;
    job.fileName = (m_dir / GetParam().file).string();
    job.parameters.lambda = GetParam().lambda;
    WorkingThread worker(job);
    finish(worker);
    EXPECT_TRUE(worker.isFailed());
    EXPECT_FALSE(worker.wasStopped());
    EXPECT_TRUE(worker.result().empty());
    EXPECT_FALSE(worker.errorText().empty());
    EXPECT_NE(worker.errorText().find(GetParam().mentions), std::string::npos) << worker.errorText();
}

INSTANTIATE_TEST_SUITE_P(Jobs, WorkingThreadFailure,
                         ::testing::Values(FailureCase{"MissingFile", "gone.png", 0.02f, "gone.png"},
                                           FailureCase{"NotAnImage", "text.png", 0.02f, "text.png"},
                                           FailureCase{"NegativeLambda", "in.png", -1.0f, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run on the GPU waits for its turn: one stopped while waiting never starts.
TEST_F(WorkingThreadTest, StopBeforeTheFirstStepGivesNoResult)
{
    SmoothingJob job;
    job.fileName = writePattern(m_dir / "in.png", 64, 64);
    job.device = quenza::Device::Emulated;
    auto held = std::make_unique<quenza::GpuTurn>(nullptr);
    WorkingThread worker(job);
    worker.requestStop();
    held.reset();
    finish(worker);
    EXPECT_TRUE(worker.isFailed());
    EXPECT_TRUE(worker.wasStopped());
    EXPECT_TRUE(worker.result().empty());
    EXPECT_EQ(worker.progress(), -1.0f);
}

TEST_F(WorkingThreadTest, StopWhileRunningEndsTheRun)
{
    // κ 1.05 at 512 × 512: hundreds of iterations, far longer than stopping takes.
    SmoothingJob job;
    job.fileName = writePattern(m_dir / "big.png", 512, 512);
    job.parameters.kappa = 1.05f;
    WorkingThread worker(job);
    for (int i = 0; i < 6000 && worker.progress() <= 0.0f && !worker.isDone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(worker.progress(), 0.0f);
    worker.requestStop();
    finish(worker);
    EXPECT_TRUE(worker.wasStopped());
    EXPECT_TRUE(worker.result().empty());
    EXPECT_LT(worker.progress(), 100.0f);
}

TEST_F(WorkingThreadTest, SeveralWorkersAtOnce)
{
    const std::string file = writePattern(m_dir / "in.png", 40, 40);
    constexpr int kWorkers = 3;
    std::vector<std::unique_ptr<WorkingThread>> workers;
    for (int i = 0; i < kWorkers; ++i) {
        SmoothingJob job;
        job.fileName = file;
        job.parameters.useBilateral = (i == 1); // different progress bands side by side
        workers.push_back(std::make_unique<WorkingThread>(job));
    }
    for (auto& worker : workers) {
        finish(*worker);
        ASSERT_FALSE(worker->isFailed()) << worker->errorText();
    }
    EXPECT_LE(cv::norm(workers[0]->result(), workers[2]->result(), cv::NORM_INF), 1.0);
    EXPECT_GT(cv::norm(workers[0]->result(), workers[1]->result(), cv::NORM_INF), 0.0);
}

} // namespace
