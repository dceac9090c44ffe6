// The thread that runs one smoothing job through the engine's job call and raises
// its done flag. The result view polls it; it sends no signals.
#pragma once

#include "quenza/run_control.h"
#include "view/smoothingjob.h"

#include <QThread>

#include <opencv2/core.hpp>

#include <atomic>
#include <string>

class WorkingThread : public QThread {
public:
    // `progress` and `stop` belong to the caller and must outlive the thread's run.
    // `stop` may be null; when set, the engine gives up at its next step. With a
    // `source` image (8-bit B, G, R), the run smooths it instead of reading the
    // job's file: a preview's photo, or a reduced copy of it.
    WorkingThread(SmoothingJob job, quenza::ProgressCell* progress,
                  const quenza::StopFlag* stop = nullptr, cv::Mat source = cv::Mat());
    // Waits for a run still in progress: a QThread must not die while it runs.
    // Set the stop flag first to make that wait short.
    ~WorkingThread() override;

    // True once the run has ended, successfully or not. The readers below are
    // meaningful only after this has returned true (acquire pairs with the
    // worker's release, so the result, time and error text are visible).
    bool isDone() const;

    // The run threw: the file became unreadable, memory ran out, the GPU failed, or
    // it was stopped. errorText() tells which; result() stays empty.
    bool isFailed() const;
    bool wasStopped() const;
    std::string errorText() const;

    // Seconds the pipeline call took, from a steady clock in whole milliseconds.
    float runningTime() const;

    // The 8-bit B, G, R result at the input's size; shares its pixels.
    cv::Mat result() const;

protected:
    void run() override;

private:
    SmoothingJob m_job;
    cv::Mat m_source;
    cv::Mat m_result;
    quenza::ProgressCell* m_progress;
    const quenza::StopFlag* m_stop;
    float m_runningTime = 0.0f;
    bool m_failed = false;
    bool m_stopped = false;
    std::string m_errorText;
    std::atomic<bool> m_done{false};
};
