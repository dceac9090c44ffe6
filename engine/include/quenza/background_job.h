// A smoothing request run on a thread of its own, watched and stopped through one
// handle: how every front end runs the engine in the background.
#pragma once

#include "quenza/job.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quenza {

class BackgroundJob {
public:
    // Starts `request` at once on a new thread. `onFinished`, when given, is
    // called on that thread after the result is in (so result() may be read from
    // it); it must not destroy this handle, and it should only hand the news on
    // (post an event, notify a waiter).
    explicit BackgroundJob(SmoothingRequest request, std::function<void()> onFinished = {});
    // Asks the run to stop and waits for its thread: nothing of the run outlives
    // its handle.
    ~BackgroundJob();
    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;

    // Per cent done, -1 until the engine first reports; never 100 (finished()
    // tells the end). Any thread may read it.
    float progress() const;

    // Asks the engine to give up at its next step; the run then ends Stopped,
    // unless it had ended already. Any thread may call it, any number of times.
    void requestStop();

    bool finished() const;
    // Waits until the run has ended or `timeout` has passed; true when it has
    // ended.
    bool waitFor(std::chrono::milliseconds timeout) const;
    void wait() const;

    // The outcome; only once finished() (or a wait) has said the run ended.
    const JobResult& result() const;

private:
    ProgressCell m_progress{-1.0f};
    StopFlag m_stop{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_ended;
    bool m_finished = false; // guarded by m_mutex
    JobResult m_result;      // written once, before m_finished
    std::thread m_thread;
};

} // namespace quenza
