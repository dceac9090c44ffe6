// The shared helper threads and the per-run share of the cores.
#include "engine/cpu/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quenza {
namespace {

TEST(ParallelFor, RunsEveryItemExactlyOnce)
{
    // A count of zero must call the item function not at all, and the small counts and 1000 must
    // each hand out every index once, whichever way the pool splits them.
    for (const size_t count : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(1000)}) {
        // One atomic counter per item, because items may run on different threads at the same
        // time.
        std::vector<std::atomic<int>> seen(count);
        parallelFor(count, [&](size_t i) { seen[i].fetch_add(1); });
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(seen[i].load(), 1) << count << " items, item " << i;
    }
}

TEST(ParallelFor, NestedLoopsFinish)
{
    std::atomic<int> total{0};
    // An item that starts a loop of its own: 8 × 50 = 400 calls are expected, and the test needs
    // the inner loops to finish while the outer items are still running.
    parallelFor(8, [&](size_t) { parallelFor(50, [&](size_t) { total.fetch_add(1); }); });
    EXPECT_EQ(total.load(), 400);
}

TEST(ParallelFor, RethrowsAfterEveryItemRan)
{
    std::atomic<int> ran{0};
    // Items 3, 10, 17, … 59 throw, nine failures in all: one runtime_error is expected out of the
    // call, and only after all 64 items have run.
    EXPECT_THROW(parallelFor(64,
                             [&](size_t i) {
                                 ran.fetch_add(1);
                                 if (i % 7 == 3)
                                     throw std::runtime_error("item failed");
                             }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 64);
}

// Holds a run slot on a thread of its own until released.
class BusyRun {
public:
    // Returns only once the helper thread holds its slot, so the test's next count already
    // includes this run.
    BusyRun()
        : m_thread([this] {
              const CpuRunSlot slot;
              std::unique_lock<std::mutex> lock(m_mutex);
              m_started = true;
              m_changed.notify_all();
              m_changed.wait(lock, [this] { return m_released; });
          })
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_started; });
    }
    ~BusyRun()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false, m_released = false;
    // Declared last so that the mutex, the condition variable and the flags are constructed before
    // the thread starts using them.
    std::thread m_thread;
};

TEST(CoreBudget, RunsInProgressShareTheCores)
{
    const int cores = cpuCoreCount();
    const CpuRunSlot mine;
    // A second slot on the same thread is expected to leave the share at all the cores.
    const CpuRunSlot nested; // the solver inside the pipeline counts once
    EXPECT_EQ(cpuThreadsForThisRun(), cores);
    {
        const BusyRun other;
        // With eight cores: 8 / 2 = 4 for two runs, then 8 / 3 = 2 for three; on one core the
        // floor keeps it at 1.
        EXPECT_EQ(cpuThreadsForThisRun(), std::max(1, cores / 2));
        const BusyRun third;
        EXPECT_EQ(cpuThreadsForThisRun(), std::max(1, cores / 3));
    }
    EXPECT_EQ(cpuThreadsForThisRun(), cores);
}

} // namespace
} // namespace quenza
