// The shared helper threads and the per-run core budget.
#include "engine/cpu/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace quenza {

namespace {

std::atomic<int> g_activeRuns{0};
thread_local int t_slotDepth = 0;

struct Job {
    const std::function<void(size_t)>* body = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
    std::mutex mutex;
    std::condition_variable allDone;
    std::exception_ptr error;

    // Takes items until none is left. Safe to call after the loop has ended: it
    // then finds no item and never touches `body`.
    void work()
    {
        for (;;) {
            const size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count)
                return;
            try {
                (*body)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!error)
                    error = std::current_exception();
            }
            if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
                std::lock_guard<std::mutex> lock(mutex);
                allDone.notify_all();
            }
        }
    }
};

// Helpers wait for tickets; a ticket is an invitation to help with one loop. A
// loop posts as many tickets as it was granted helpers; a ticket that arrives
// after its loop is over finds nothing left to do.
class HelperPool {
public:
    explicit HelperPool(int helpers)
    {
        for (int i = 0; i < helpers; ++i)
            std::thread([this] { serve(); }).detach();
        m_size = helpers;
    }

    int size() const { return m_size; }

    void invite(const std::shared_ptr<Job>& job, int helpers)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int i = 0; i < helpers; ++i)
                m_tickets.push_back(job);
        }
        if (helpers == 1)
            m_wake.notify_one();
        else
            m_wake.notify_all();
    }

private:
    void serve()
    {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_tickets.empty(); });
                job = std::move(m_tickets.front());
                m_tickets.pop_front();
            }
            job->work();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_tickets;
    int m_size = 0;
};

HelperPool& helperPool()
{
    // Never destroyed: runs may still be in flight on detached worker threads
    // while the process exits, and the helpers themselves never return.
    static HelperPool* pool = new HelperPool(cpuCoreCount() - 1);
    return *pool;
}

} // namespace

int cpuCoreCount()
{
    static const int cores = [] {
        int n = 0;
#ifdef __linux__
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            n = CPU_COUNT(&set);
#endif
        if (n <= 0)
            n = int(std::thread::hardware_concurrency());
        return std::max(1, n);
    }();
    return cores;
}

CpuRunSlot::CpuRunSlot() : m_counted(t_slotDepth++ == 0)
{
    if (m_counted)
        g_activeRuns.fetch_add(1, std::memory_order_relaxed);
}

CpuRunSlot::~CpuRunSlot()
{
    --t_slotDepth;
    if (m_counted)
        g_activeRuns.fetch_sub(1, std::memory_order_relaxed);
}

int cpuThreadsForThisRun()
{
    const int runs = std::max(1, g_activeRuns.load(std::memory_order_relaxed));
    return std::max(1, cpuCoreCount() / runs);
}

void parallelFor(size_t count, const std::function<void(size_t)>& body)
{
    if (count == 0)
        return;
    const int helpers = int(std::min<size_t>(size_t(cpuThreadsForThisRun() - 1), count - 1));
    if (helpers <= 0 || helperPool().size() == 0) {
        for (size_t i = 0; i < count; ++i)
            body(i);
        return;
    }
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->count = count;
    helperPool().invite(job, std::min(helpers, helperPool().size()));
    job->work();
    std::unique_lock<std::mutex> lock(job->mutex);
    job->allDone.wait(lock, [&] {
        return job->finished.load(std::memory_order_acquire) == job->count;
    });
    if (job->error)
        std::rethrow_exception(job->error);
}

} // namespace quenza
