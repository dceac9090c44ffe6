// Worker of one smoothing run.
#include "view/workingthread.h"

#include "quenza/image_file.h"

#include <QMetaObject>

namespace {

quenza::SmoothingRequest requestFor(const SmoothingJob& job, const cv::Mat& source)
{
    quenza::SmoothingRequest request;
    if (source.empty()) {
        request.inputFile = job.fileName;
        request.maxPixels = quenza::kDefaultMaxPixels;
        request.expectedSize = cv::Size(job.width, job.height);
    } else {
        request.image = source;
    }
    request.parameters = job.parameters;
    request.device = job.device;
    return request;
}

} // namespace

WorkingThread::WorkingThread(const SmoothingJob& job, cv::Mat source, QObject* parent)
    : QObject(parent)
{
    // The news goes through this object's event loop; the object outlives the
    // run's thread (its destructor joins it), so the call never lands on a
    // destroyed object, and Qt drops it if the object goes before it is delivered.
    m_run = std::make_unique<quenza::BackgroundJob>(requestFor(job, source), [this] {
        QMetaObject::invokeMethod(this, &WorkingThread::finished, Qt::QueuedConnection);
    });
}

WorkingThread::~WorkingThread() = default;

float WorkingThread::progress() const
{
    return m_run->progress();
}

void WorkingThread::requestStop()
{
    m_run->requestStop();
}

bool WorkingThread::wait(std::chrono::milliseconds timeout) const
{
    return m_run->waitFor(timeout);
}

bool WorkingThread::isDone() const
{
    return m_run->finished();
}

bool WorkingThread::isFailed() const
{
    return !m_run->result().ok();
}

bool WorkingThread::wasStopped() const
{
    return m_run->result().status == quenza::JobResult::Status::Stopped;
}

std::string WorkingThread::errorText() const
{
    return m_run->result().error;
}

float WorkingThread::runningTime() const
{
    return m_run->result().seconds();
}

cv::Mat WorkingThread::result() const
{
    return m_run->result().eightBit;
}
