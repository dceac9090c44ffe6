// The background handle: waiting with a time-out, the news of the end, the
// result, and a handle that stops its run when it goes.
#include "quenza/background_job.h"

#include "engine/gpu/gpu_turn.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

namespace quenza {
namespace {

// A run on the emulated device that cannot start while the test holds the GPU.
SmoothingRequest heldRequest()
{
    SmoothingRequest request;
    request.image = test::samplePhoto("coffee.png")(cv::Rect(0, 0, 64, 48)).clone();
    request.parameters.kappa = 8.0f;
    request.device = Device::Emulated;
    return request;
}

TEST(BackgroundJob, WaitsTellsTheEndOnceAndGivesTheResult)
{
    std::optional<GpuTurn> held;
    held.emplace(nullptr);
    std::atomic<int> told{0};
    std::atomic<bool> resultSeenWhenTold{false};
    const BackgroundJob* self = nullptr; // set before the run can end: it waits for the GPU
    auto job = std::make_unique<BackgroundJob>(heldRequest(), [&] {
        resultSeenWhenTold = self->result().ok();
        ++told;
    });
    self = job.get();
    EXPECT_FALSE(job->waitFor(std::chrono::milliseconds(50)));
    EXPECT_FALSE(job->finished());
    EXPECT_EQ(job->progress(), -1.0f);
    EXPECT_EQ(told.load(), 0);

    held.reset();
    ASSERT_TRUE(job->waitFor(std::chrono::minutes(5)));
    EXPECT_TRUE(job->finished());
    const JobResult& result = job->result();
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.eightBit.size(), cv::Size(64, 48));
    EXPECT_GE(job->progress(), 0.0f);
    job.reset(); // joins the thread, so the news has been told by now
    EXPECT_EQ(told.load(), 1);
    EXPECT_TRUE(resultSeenWhenTold.load());
}

TEST(BackgroundJob, AStoppedRunEndsStopped)
{
    std::optional<GpuTurn> held;
    held.emplace(nullptr);
    BackgroundJob job(heldRequest());
    job.requestStop();
    held.reset();
    job.wait();
    EXPECT_EQ(job.result().status, JobResult::Status::Stopped);
    EXPECT_TRUE(job.result().eightBit.empty());
}

// Destroying the handle while its run waits stops the run instead of waiting
// for it to compute: a handle that kept waiting would hang this test.
TEST(BackgroundJob, GoingStopsTheRun)
{
    GpuTurn held(nullptr);
    std::atomic<bool> told{false};
    auto job = std::make_unique<BackgroundJob>(heldRequest(), [&] { told = true; });
    job.reset();
    EXPECT_TRUE(told.load());
}

} // namespace
} // namespace quenza
