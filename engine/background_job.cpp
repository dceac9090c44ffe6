// A smoothing request on a thread of its own.
#include "quenza/background_job.h"

#include <utility>

namespace quenza {

BackgroundJob::BackgroundJob(SmoothingRequest request, std::function<void()> onFinished)
{
    // The thread starts last, once every member it touches exists.
    m_thread = std::thread([this, request = std::move(request), onFinished = std::move(onFinished)] {
        // runJob writes m_progress as it goes and watches m_stop, which requestStop sets to end
        // the run early.
        JobResult result = runJob(request, &m_progress, &m_stop);
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // The result and the finished flag change together under the mutex, so finished(),
            // wait() and waitFor() report the end only once m_result holds the run's result.
            m_result = std::move(result);
            m_finished = true;
        }
        m_ended.notify_all();
        // onFinished runs on the job's own thread, after any waiters have been woken.
        if (onFinished)
            onFinished();
    });
}

BackgroundJob::~BackgroundJob()
{
    // Asking the run to stop first keeps the join from waiting for a full run.
    requestStop();
    m_thread.join();
}

float BackgroundJob::progress() const
{
    return m_progress.load(std::memory_order_relaxed);
}

void BackgroundJob::requestStop()
{
    m_stop.store(true, std::memory_order_relaxed);
}

bool BackgroundJob::finished() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_finished;
}

bool BackgroundJob::waitFor(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_ended.wait_for(lock, timeout, [this] { return m_finished; });
}

void BackgroundJob::wait() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ended.wait(lock, [this] { return m_finished; });
}

const JobResult& BackgroundJob::result() const
{
    // Read without the lock: it holds the run's result once finished() or wait() has reported the
    // end.
    return m_result;
}

} // namespace quenza
