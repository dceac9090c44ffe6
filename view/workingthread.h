// The worker of one smoothing run: the engine's background job for a
// SmoothingJob, which tells the view when the run has ended.
#pragma once

#include "quenza/background_job.h"
#include "view/smoothingjob.h"

#include <QObject>

#include <opencv2/core.hpp>

#include <chrono>
#include <memory>
#include <string>

class WorkingThread : public QObject {
    Q_OBJECT
public:
    // Starts the run at once on a thread of its own. With a `source` image
    // (8-bit B, G, R), the run smooths it instead of reading the job's file: a
    // preview's photo, or a reduced copy of it.
    explicit WorkingThread(const SmoothingJob& job, cv::Mat source = cv::Mat(),
                           QObject* parent = nullptr);
    // Asks a run still in progress to stop and waits for it, so nothing of the
    // run outlives its worker.
    ~WorkingThread() override;

    // Per cent done, -1 until the engine first reports.
    float progress() const;
    // Asks the engine to give up at its next step.
    void requestStop();
    // Waits up to `timeout` for the end of the run; true once it has ended.
    bool wait(std::chrono::milliseconds timeout) const;

    // True once the run has ended, successfully or not. The readers below are
    // meaningful only after this has returned true.
    bool isDone() const;

    // The run did not give a picture: the file became unreadable, memory ran out,
    // the GPU failed, or it was stopped. errorText() tells which; result() stays
    // empty.
    bool isFailed() const;
    bool wasStopped() const;
    std::string errorText() const;

    // Seconds the smoothing took, from a steady clock in whole milliseconds.
    float runningTime() const;

    // The 8-bit B, G, R result at the input's size; shares its pixels.
    cv::Mat result() const;

signals:
    // The run has ended. Delivered through the event loop of the thread this
    // object lives in, never on the run's own thread.
    void finished();

private:
    std::unique_ptr<quenza::BackgroundJob> m_run;
};
