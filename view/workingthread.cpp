// Worker thread of one smoothing job.
#include "view/workingthread.h"

#include "quenza/job.h"

#include <utility>

WorkingThread::WorkingThread(SmoothingJob job, quenza::ProgressCell* progress,
                             const quenza::StopFlag* stop, cv::Mat source)
    : QThread(nullptr), m_job(std::move(job)), m_source(std::move(source)), m_progress(progress),
      m_stop(stop)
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
    m_done.store(false, std::memory_order_relaxed);
    quenza::JobOptions options;
    options.device = m_job.useCpu ? quenza::Device::Cpu : quenza::Device::Gpu;
    options.progress = m_progress;
    options.stop = m_stop;
    options.maxPixels = kMaxImagePixels;
    options.expectedSize = cv::Size(m_job.width, m_job.height);
    const quenza::JobResult outcome =
        m_source.empty() ? quenza::runJob(m_job.fileName, m_job.parameters(), options)
                         : quenza::runJob(m_source, m_job.parameters(), options);
    m_failed = !outcome.ok();
    m_stopped = outcome.status == quenza::JobResult::Status::Stopped;
    m_errorText = outcome.error;
    m_result = outcome.eightBit;
    m_runningTime = outcome.seconds();
    m_done.store(true, std::memory_order_release);
}
