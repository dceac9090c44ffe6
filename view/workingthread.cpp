// Worker thread of one smoothing job.
#include "view/workingthread.h"

#include "engine/cpu/processimage_cpu.h"
#include "engine/gpu/processimage_gpu.h"
#include "engine/image_formats.h"

#include <chrono>
#include <mutex>
#include <new>
#include <utility>

namespace {

// The GPU engine keeps process-wide device state, so only one GPU run may be in
// progress. Waiting here rather than inside the engine lets the clock start only
// once the device is ours, and lets a waiting run give up when it is stopped.
std::timed_mutex gpuRunMutex;

cv::Mat runGpu(const SmoothingJob& job, quenza::ProgressCell* progress,
               const quenza::StopFlag* stop, std::chrono::steady_clock::time_point& t0)
{
    std::unique_lock<std::timed_mutex> lock(gpuRunMutex, std::defer_lock);
    while (!lock.try_lock_for(std::chrono::milliseconds(50)))
        quenza::throwIfStopRequested(stop);
    t0 = std::chrono::steady_clock::now();
    return quenza::processImageGpu(job.fileName, job.lambda, job.kappa, job.useBilateral,
                                   job.sigmaS, job.sigmaR, progress, stop);
}

} // namespace

WorkingThread::WorkingThread(SmoothingJob job, quenza::ProgressCell* progress,
                             const quenza::StopFlag* stop)
    : QThread(nullptr), m_job(std::move(job)), m_progress(progress), m_stop(stop)
{
}

WorkingThread::~WorkingThread()
{
    wait();
}

bool WorkingThread::isDone() const
{
    return m_done.load(std::memory_order_acquire);
}

bool WorkingThread::isFailed() const
{
    return m_failed;
}

bool WorkingThread::wasStopped() const
{
    return m_stopped;
}

std::string WorkingThread::errorText() const
{
    return m_errorText;
}

float WorkingThread::runningTime() const
{
    return m_runningTime;
}

cv::Mat WorkingThread::result() const
{
    return m_result;
}

void WorkingThread::run()
{
    using Clock = std::chrono::steady_clock;
    m_done.store(false, std::memory_order_relaxed);
    try {
        Clock::time_point t0 = Clock::now();
        cv::Mat smoothed;
        if (m_job.useCpu) {
            smoothed = quenza::processImageCpu(m_job.fileName, m_job.lambda, m_job.kappa,
                                               m_job.useBilateral, m_job.sigmaS, m_job.sigmaR,
                                               m_progress, m_stop);
        } else {
            smoothed = runGpu(m_job, m_progress, m_stop, t0);
        }
        const Clock::time_point t1 = Clock::now();
        // The 8-bit conversion is not part of the measured time.
        m_result = quenza::toEightBit(smoothed);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
        m_runningTime = float(double(ms) / 1000.0);
    } catch (const quenza::RunStopped& e) {
        m_failed = true;
        m_stopped = true;
        m_errorText = e.what();
    } catch (const cv::Exception& e) {
        // err is the readable message; what() adds the source location.
        m_failed = true;
        m_errorText = e.err.empty() ? std::string(e.what()) : e.err;
    } catch (const std::bad_alloc&) {
        m_failed = true;
        m_errorText = "not enough memory for this image";
    } catch (const std::exception& e) {
        m_failed = true;
        m_errorText = e.what();
    } catch (...) {
        m_failed = true;
        m_errorText = "unknown error";
    }
    if (m_failed)
        m_result.release();
    m_done.store(true, std::memory_order_release);
}
