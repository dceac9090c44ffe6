// Input and result pages of a document.
#include "view/imagewidget.h"

#include "ui_imagewidget.h"
#include "view/workingthread.h"
#include "view/zoomhost.h"

#include <QPixmap>
#include <QTimer>

#include <opencv2/imgproc.hpp>

namespace {

constexpr int kPollIntervalMs = 100;
// Zoom steps multiply or divide by the single-precision 1.2, computed in double.
constexpr double kZoomStep = double(1.2f);
constexpr float kMaxZoom = 5.0f;
constexpr float kMinZoom = 0.2f;

} // namespace

ImageWidget::ImageWidget(QWidget* parent) : QWidget(parent), ui(new Ui::ImageWidget)
{
    ui->setupUi(this);
}

ImageWidget::~ImageWidget()
{
    requestStop();
    if (m_worker)
        m_worker->wait();
    m_worker.reset();
    delete ui;
}

void ImageWidget::showInput(const cv::Mat& bgr, const QString& caption)
{
    ui->lbl_param->setText(caption);
    ui->pgb_progress->hide();
    showPixels(bgr);
}

void ImageWidget::showPixels(const cv::Mat& bgr)
{
    // The QImage shows these pixels in place; a fresh matrix each time means an
    // image still held elsewhere keeps its own (reference-counted) buffer.
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    m_displayPixels = rgb;
    setImage(QImage(m_displayPixels.data, m_displayPixels.cols, m_displayPixels.rows,
                    int(m_displayPixels.step), QImage::Format_RGB888));
}

void ImageWidget::setImage(QImage image)
{
    m_image = image;
    showImage();
}

void ImageWidget::showImage()
{
    // A running page has no picture yet and keeps showing "Generating...".
    if (m_image.isNull())
        return;
    const float z = zoomFactor();
    const int w = int(float(m_image.width()) * z);
    const int h = int(float(m_image.height()) * z);
    const QImage scaled = (w > 0 && h > 0)
                              ? m_image.scaled(w, h, Qt::KeepAspectRatio, Qt::FastTransformation)
                              : QImage();
    ui->lbl_img->setPixmap(QPixmap::fromImage(scaled));
}

void ImageWidget::updateZoomControls()
{
    const float z = zoomFactor();
    ui->lbl_zoom->setText(QString::asprintf("%.1fx", double(z)));
    ui->btn_zoomOut->setEnabled(z >= kMinZoom);
    ui->btn_zoomIn->setEnabled(z <= kMaxZoom);
}

void ImageWidget::on_btn_zoomIn_clicked()
{
    const float z = zoomFactor();
    if (!(z < kMaxZoom))
        return;
    setZoomFactor(float(double(z) * kZoomStep));
    showImage();
    updateZoomControls();
}

void ImageWidget::on_btn_zoomOut_clicked()
{
    const float z = zoomFactor();
    if (!(z > kMinZoom))
        return;
    setZoomFactor(float(double(z) / kZoomStep));
    showImage();
    updateZoomControls();
}

ZoomHost* ImageWidget::zoomHost() const
{
    // The document is a few levels up (page stack, tab widget, document).
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* host = dynamic_cast<ZoomHost*>(w))
            return host;
    }
    return nullptr;
}

float ImageWidget::zoomFactor() const
{
    const ZoomHost* host = zoomHost();
    return host ? host->zoomFactor() : m_ownZoom;
}

void ImageWidget::setZoomFactor(float factor)
{
    if (ZoomHost* host = zoomHost())
        host->setZoomFactor(factor);
    else
        m_ownZoom = factor;
}

void ImageWidget::setJob(const SmoothingJob& job)
{
    m_job = job;
}

const SmoothingJob& ImageWidget::job() const
{
    return m_job;
}

QString ImageWidget::caption(bool withTime, float seconds) const
{
    QString text;
    if (m_job.useBilateral) {
        text = tr("Bilateral Filtering ( <span style='font-size:12pt;'>σ</span>"
                  "<span style='font-size:14pt;vertical-align:sub;'>s</span> = %1, "
                  "<span style='font-size:12pt;'>σ</span>"
                  "<span style='font-size:14pt;vertical-align:sub;'>r</span> = %2 ) "
                  "+ Quenza Smoothing ( λ = %3, κ = %4 )")
                   .arg(double(m_job.sigmaS), 0, 'f', 2)
                   .arg(double(m_job.sigmaR), 0, 'f', 2)
                   .arg(double(m_job.lambda), 0, 'f', 3)
                   .arg(double(m_job.kappa), 0, 'f', 3);
    } else {
        text = tr("λ = %1, κ = %2")
                   .arg(double(m_job.lambda), 0, 'f', 3)
                   .arg(double(m_job.kappa), 0, 'f', 3);
    }
    if (withTime)
        text += tr("<br />Running time %1s").arg(double(seconds), 0, 'f', 3);
    return text;
}

void ImageWidget::startJob()
{
    if (m_worker)
        return; // a page runs one job, once
    ui->lbl_param->setText(caption(false, 0.0f));
    ui->lbl_img->setText(tr("Generating..."));
    ui->pgb_progress->setValue(0);
    repaint();

    m_pollTimer = new QTimer(this);
    connect(m_pollTimer, &QTimer::timeout, this, &ImageWidget::updateProgess);
    m_pollTimer->start(kPollIntervalMs);

    m_worker = std::make_unique<WorkingThread>(m_job, &m_progress, &m_stop);
    m_worker->start(QThread::InheritPriority);
}

void ImageWidget::updateProgess()
{
    if (!m_worker || !m_pollTimer)
        return;
    if (!m_worker->isDone()) {
        // The bar runs 0…1000, tenths of a per cent; -1 (not yet written) shows 0.
        int v = int(m_progress.load(std::memory_order_relaxed) * 10.0f);
        if (v < 0)
            v = 0;
        ui->pgb_progress->setValue(v);
        m_pollTimer->start(kPollIntervalMs);
        return;
    }

    m_pollTimer->stop();
    ui->pgb_progress->setValue(1000);
    if (m_worker->isFailed()) {
        m_failed = true;
        ui->lbl_img->setText(
            tr("The run failed: %1").arg(QString::fromStdString(m_worker->errorText())));
    } else {
        m_resultImage = m_worker->result();
        ui->lbl_param->setText(caption(true, m_worker->runningTime()));
        showPixels(m_resultImage);
    }
    ui->pgb_progress->hide();
    emit jobEnded();
}

bool ImageWidget::isRunning() const
{
    // The timer polls from startJob until the page has seen the job end.
    return m_pollTimer && m_pollTimer->isActive();
}

bool ImageWidget::hasResult() const
{
    return !m_resultImage.empty();
}

bool ImageWidget::hasFailed() const
{
    return m_failed;
}

cv::Mat ImageWidget::resultImage() const
{
    return m_resultImage;
}

void ImageWidget::requestStop()
{
    m_stop.store(true, std::memory_order_relaxed);
}
