// Input, result and preview pages of a document.
#include "view/imagewidget.h"

#include "ui_imagewidget.h"
#include "view/imagelabel.h"
#include "view/imagescrollarea.h"
#include "view/workingthread.h"

#include <QCoreApplication>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// How often the progress bar of a run in progress is brought up to date.
constexpr int kBarIntervalMs = 100;
// Zoom steps multiply or divide by the single-precision 1.2, computed in double.
constexpr double kZoomStep = double(1.2f);
// Steps go on while the factor is below the top: the last one passes 16.
constexpr float kMaxZoom = 16.0f;
// And down while above the smaller of this and the factor that fits the photo.
constexpr float kMinZoom = 0.2f;

} // namespace

ImageWidget::ImageWidget(QWidget* parent) : QWidget(parent), ui(new Ui::ImageWidget)
{
    ui->setupUi(this);
    ImageScrollArea* area = ui->scr_img;
    connect(area, &ImageScrollArea::zoomRequested, this, &ImageWidget::onWheel);
    connect(ui->lbl_img, &ImageLabel::wheelTurned, this,
            [this](int delta, QPoint at) { onWheel(delta, ui->lbl_img->mapToParent(at)); });
    connect(area, &ImageScrollArea::panned, this, &ImageWidget::rememberViewCentre);
    connect(area, &ImageScrollArea::viewportResized, this, [this] {
        if (m_centring)
            return;
        // A view that follows the room fits the picture to the new room.
        if (view()->fitLimit())
            showImage();
        else
            applyViewCentre();
    });
    // Arrow keys and the scroll bars move the view too. When an action is
    // reported the slider already stands where it goes, its value not yet.
    for (QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()})
        connect(bar, &QAbstractSlider::actionTriggered, this, &ImageWidget::rememberViewCentre);
    ui->btn_fit->setEnabled(false);
}

ImageWidget::~ImageWidget()
{
    // The worker stops and waits for its run as it goes.
    m_worker.reset();
    delete ui;
}

void ImageWidget::showInput(const cv::Mat& bgr, const QString& caption)
{
    ui->lbl_param->setText(caption);
    ui->pgb_progress->hide();
    showPixels(bgr);
}

void ImageWidget::setImage(const QImage& image)
{
    const QImage bgr = image.convertToFormat(QImage::Format_BGR888);
    showPixels(cv::Mat(bgr.height(), bgr.width(), CV_8UC3, const_cast<uchar*>(bgr.constBits()),
                       std::size_t(bgr.bytesPerLine()))
                   .clone());
}

void ImageWidget::showPixels(const cv::Mat& bgr)
{
    // Shown in place: the page keeps a reference, the pixels stay where they are.
    m_pixels = bgr;
    ui->lbl_img->setPicture(bgr);
    ui->btn_fit->setEnabled(showsPicture());
    showImage();
}

void ImageWidget::showText(const QString& text)
{
    // The message fills the tab, centred, with no scroll bars.
    m_pixels.release();
    ui->lbl_img->setPicture(cv::Mat());
    ui->lbl_img->setBefore(cv::Mat());
    ui->lbl_img->setVeiled(false);
    ui->scr_img->setWidgetResizable(true);
    ui->lbl_img->setText(text);
    ui->btn_fit->setEnabled(false);
    emit viewChanged();
}

bool ImageWidget::showsPicture() const
{
    return ui->lbl_img->hasPicture();
}

bool ImageWidget::hasPicture() const
{
    return showsPicture();
}

QSize ImageWidget::photoSize() const
{
    if (!m_photoSize.isEmpty())
        return m_photoSize;
    return QSize(m_pixels.cols, m_pixels.rows);
}

float ImageWidget::fitFactor() const
{
    // The room without scroll bars: a fitted picture needs none.
    const QSize room = ui->scr_img->maximumViewportSize();
    const QSize photo = photoSize();
    if (photo.isEmpty() || room.isEmpty())
        return 0.0f;
    return std::min(float(room.width()) / float(photo.width()),
                    float(room.height()) / float(photo.height()));
}

float ImageWidget::zoomFloor() const
{
    // A photo larger than the tab can always be zoomed out until it fits.
    const float fit = fitFactor();
    return fit > 0.0f ? std::min(kMinZoom, fit) : kMinZoom;
}

void ImageWidget::showImage()
{
    // A running page has no picture yet and keeps showing "Generating...".
    if (!showsPicture())
        return;
    ZoomHost* v = view();
    if (const std::optional<float> limit = v->fitLimit(); limit && isVisible()) {
        const float fit = std::min(fitFactor(), *limit);
        if (fit > 0.0f) {
            v->setZoomFactor(fit);
            v->setViewCentre(QPointF(0.5, 0.5));
        }
    }
    const float z = v->zoomFactor();
    const QSize photo = photoSize();
    // Each side scaled and truncated on its own: keeping the exact ratio would
    // cut a further pixel or more off the other side, and a fitted picture
    // would stop short of the tab.
    const QSize size(int(float(photo.width()) * z), int(float(photo.height()) * z));

    ImageLabel* label = ui->lbl_img;
    const bool compare = ui->btn_compare->isChecked() && !m_comparison.empty();
    if (compare != label->isComparing())
        label->setBefore(compare ? m_comparison : cv::Mat());

    // The label is exactly the picture; the scroll area centres it when smaller
    // than the viewport and scrolls it when larger. Only the part on screen is
    // ever drawn, so its size costs nothing.
    m_centring = true;
    ui->scr_img->setWidgetResizable(false);
    label->resize(size);
    // The scroll area shows or hides its scroll bars in a queued call. Taking
    // that call now gives the viewport its final size before the picture is
    // placed in it, so what the page shows does not shift a moment later.
    QCoreApplication::sendPostedEvents(ui->scr_img, QEvent::MetaCall);
    m_centring = false;
    applyViewCentre();
    updateZoomControls();
}

void ImageWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Another page of the document may have moved or zoomed the view meanwhile,
    // and the room may be new.
    showImage();
}

void ImageWidget::applyViewCentre()
{
    if (!showsPicture())
        return;
    const QPointF centre = view()->viewCentre();
    const QSize room = ui->scr_img->viewport()->size();
    const QSize picture = ui->lbl_img->size();
    m_centring = true;
    // The scroll bars clamp what the picture cannot reach.
    ui->scr_img->horizontalScrollBar()->setValue(
        int(std::lround(centre.x() * picture.width() - room.width() / 2.0)));
    ui->scr_img->verticalScrollBar()->setValue(
        int(std::lround(centre.y() * picture.height() - room.height() / 2.0)));
    m_centring = false;
}

void ImageWidget::rememberViewCentre()
{
    if (!showsPicture())
        return;
    const QSize room = ui->scr_img->viewport()->size();
    const QSize picture = ui->lbl_img->size();
    // A picture no larger than the viewport is centred in it.
    auto middle = [](int position, int extent, int roomExtent) {
        return extent > roomExtent ? (position + roomExtent / 2.0) / extent : 0.5;
    };
    view()->setViewCentre(QPointF(
        middle(ui->scr_img->horizontalScrollBar()->sliderPosition(), picture.width(), room.width()),
        middle(ui->scr_img->verticalScrollBar()->sliderPosition(), picture.height(),
               room.height())));
}

void ImageWidget::updateZoomControls()
{
    const double percent = double(zoomFactor()) * 100.0;
    // A photo far larger than its tab fits below a tenth: a decimal more there.
    ui->lbl_zoom->setText(percent < 10.0 ? QString::asprintf("%.1f %%", percent)
                                         : QString::asprintf("%.0f %%", percent));
    // Enabled exactly when a press acts, also at a fitted factor on a limit.
    ui->btn_zoomOut->setEnabled(canZoomOut());
    ui->btn_zoomIn->setEnabled(canZoomIn());
    emit viewChanged();
}

bool ImageWidget::canZoomIn() const
{
    return zoomFactor() < kMaxZoom;
}

bool ImageWidget::canZoomOut() const
{
    return zoomFactor() > zoomFloor();
}

void ImageWidget::zoomAround(float factor, QPoint anchor)
{
    // Any zoom of the user's own ends following the room.
    view()->setFitLimit(std::nullopt);
    // Only a picture the user sees has a point under the anchor to keep.
    const ImageLabel* label = ui->lbl_img;
    const bool keep = showsPicture() && isVisible() && !label->size().isEmpty();
    QPointF at;
    if (keep) {
        // The picture point at the middle of the anchor's screen pixel, as fractions.
        at = QPointF((anchor.x() + 0.5 - label->x()) / label->width(),
                     (anchor.y() + 0.5 - label->y()) / label->height());
    }
    view()->setZoomFactor(factor);
    showImage();
    if (keep && !label->size().isEmpty()) {
        m_centring = true;
        ui->scr_img->horizontalScrollBar()->setValue(
            int(std::lround(at.x() * label->width() - anchor.x() - 0.5)));
        ui->scr_img->verticalScrollBar()->setValue(
            int(std::lround(at.y() * label->height() - anchor.y() - 0.5)));
        m_centring = false;
        rememberViewCentre();
    }
    updateZoomControls();
}

void ImageWidget::zoomAroundMiddle(float factor)
{
    const QSize room = ui->scr_img->viewport()->size();
    zoomAround(factor, QPoint(room.width() / 2, room.height() / 2));
}

void ImageWidget::onWheel(int delta, QPoint at)
{
    const float z = zoomFactor();
    if (delta > 0 && canZoomIn())
        zoomAround(float(double(z) * kZoomStep), at);
    else if (delta < 0 && canZoomOut())
        zoomAround(float(double(z) / kZoomStep), at);
}

void ImageWidget::zoomIn()
{
    if (canZoomIn())
        zoomAroundMiddle(float(double(zoomFactor()) * kZoomStep));
}

void ImageWidget::zoomOut()
{
    if (canZoomOut())
        zoomAroundMiddle(float(double(zoomFactor()) / kZoomStep));
}

void ImageWidget::zoomToActualSize()
{
    zoomAroundMiddle(1.0f);
}

void ImageWidget::fitToTab()
{
    if (!showsPicture())
        return;
    const float z = std::min(fitFactor(), kMaxZoom);
    if (!(z > 0.0f))
        return;
    // Beyond the largest step a picture would only show bigger pixels.
    view()->setFitLimit(kMaxZoom);
    view()->setZoomFactor(z);
    view()->setViewCentre(QPointF(0.5, 0.5));
    showImage();
}

void ImageWidget::on_btn_zoomIn_clicked()
{
    zoomIn();
}

void ImageWidget::on_btn_zoomOut_clicked()
{
    zoomOut();
}

void ImageWidget::on_btn_fit_clicked()
{
    fitToTab();
}

void ImageWidget::on_btn_compare_toggled(bool)
{
    showImage();
    emit viewChanged();
}

void ImageWidget::setComparing(bool on)
{
    if (canCompare() || !on)
        ui->btn_compare->setChecked(on);
}

bool ImageWidget::canCompare() const
{
    return ui->btn_compare->isEnabled();
}

bool ImageWidget::isComparing() const
{
    return ui->btn_compare->isChecked();
}

void ImageWidget::setComparisonImage(const cv::Mat& bgr)
{
    m_comparison = bgr;
    updateCompareButton();
}

void ImageWidget::updateCompareButton()
{
    // Only a finished result has two pictures to compare; a preview keeps its
    // comparison while a newer picture is computed over its veiled last one.
    const bool can = (hasResult() || (m_preview && showsPicture())) && !m_comparison.empty();
    if (!can)
        ui->btn_compare->setChecked(false);
    ui->btn_compare->setEnabled(can);
    emit viewChanged();
}

ZoomHost* ImageWidget::view() const
{
    // The document is a few levels up (page stack, tab widget, document).
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* host = dynamic_cast<ZoomHost*>(w))
            return host;
    }
    return &m_ownView;
}

float ImageWidget::zoomFactor() const
{
    return view()->zoomFactor();
}

void ImageWidget::setJob(const SmoothingJob& job)
{
    m_job = job;
}

const SmoothingJob& ImageWidget::job() const
{
    return m_job;
}

QString ImageWidget::caption(const SmoothingJob& job, bool withTime, float seconds) const
{
    QString text;
    if (job.parameters.useBilateral) {
        text = tr("Bilateral Filtering ( <span style='font-size:12pt;'>σ</span>"
                  "<span style='font-size:14pt;vertical-align:sub;'>s</span> = %1, "
                  "<span style='font-size:12pt;'>σ</span>"
                  "<span style='font-size:14pt;vertical-align:sub;'>r</span> = %2 ) "
                  "+ Quenza Smoothing ( λ = %3, κ = %4 )")
                   .arg(double(job.parameters.sigmaS), 0, 'f', 2)
                   .arg(double(job.parameters.sigmaR), 0, 'f', 2)
                   .arg(double(job.parameters.lambda), 0, 'f', 3)
                   .arg(double(job.parameters.kappa), 0, 'f', 3);
    } else {
        text = tr("λ = %1, κ = %2")
                   .arg(double(job.parameters.lambda), 0, 'f', 3)
                   .arg(double(job.parameters.kappa), 0, 'f', 3);
    }
    if (!m_note.isEmpty())
        text += QStringLiteral(" — ") + m_note;
    if (withTime)
        text += tr("<br />Running time %1s").arg(double(seconds), 0, 'f', 3);
    return text;
}

void ImageWidget::startJob()
{
    if (m_started)
        return; // a page runs one job, once
    m_started = true;
    ui->lbl_param->setText(caption(m_job, false, 0.0f));
    showText(tr("Generating..."));
    ui->pgb_progress->setValue(0);
    repaint();
    startRun();
}

void ImageWidget::startRun()
{
    if (!m_preview)
        ui->lbl_param->setText(caption(m_job, false, 0.0f));
    ui->pgb_progress->setValue(0);
    ui->pgb_progress->show();
    if (!m_barTimer) {
        m_barTimer = new QTimer(this);
        connect(m_barTimer, &QTimer::timeout, this, &ImageWidget::updateProgress);
    }
    m_barTimer->start(kBarIntervalMs);

    m_worker = std::make_unique<WorkingThread>(m_job, m_source);
    connect(m_worker.get(), &WorkingThread::finished, this, &ImageWidget::runEnded);
}

void ImageWidget::updateProgress()
{
    if (!m_worker)
        return;
    // The bar runs 0…1000, tenths of a per cent; -1 (not yet written) shows 0.
    ui->pgb_progress->setValue(std::max(0, int(m_worker->progress() * 10.0f)));
}

void ImageWidget::runEnded()
{
    if (!m_worker || m_worker.get() != sender())
        return;
    // The worker whose news this is goes once its signal has been delivered.
    WorkingThread* ended = m_worker.release();
    ended->deleteLater();
    m_barTimer->stop();
    const bool stopped = ended->wasStopped();
    if (stopped)
        ++m_stoppedRuns;

    if (m_preview) {
        // A finished picture is kept with the settings it was made with, whatever
        // the panel asks for by now; refreshPreview decides what it may be.
        if (!stopped && ended->isFailed()) {
            m_failedJob = m_job;
            m_failure = QString::fromStdString(ended->errorText());
        } else if (!stopped) {
            m_lastResult = ended->result();
            m_lastJob = m_job;
            m_lastSeconds = ended->runningTime();
        }
        if (m_pending) {
            m_job = *m_pending;
            m_pending.reset();
            startRun();
        }
        refreshPreview();
        emit jobEnded();
        return;
    }

    ui->pgb_progress->setValue(1000);
    if (ended->isFailed()) {
        m_failed = true;
        m_resultImage.release();
        showText(tr("The run failed: %1").arg(QString::fromStdString(ended->errorText())));
    } else {
        m_failed = false;
        m_resultImage = ended->result();
        ui->lbl_param->setText(caption(m_job, true, ended->runningTime()));
        showPixels(m_resultImage);
    }
    updateCompareButton();
    ui->pgb_progress->hide();
    emit jobEnded();
    emit resultChanged();
}

void ImageWidget::setPreviewSource(const cv::Mat& source, const QString& note, QSize photoSize)
{
    m_preview = true;
    m_source = source;
    m_note = note;
    m_photoSize = photoSize;
    setComparisonImage(source);
}

bool ImageWidget::isReducedPreview() const
{
    return m_preview && !m_source.empty() && previewSourceSize() != photoSize();
}

QSize ImageWidget::previewSourceSize() const
{
    return QSize(m_source.cols, m_source.rows);
}

void ImageWidget::followSettings(const SmoothingJob& job)
{
    if (!m_preview)
        return;
    m_wanted = job;
    if (m_pending && !sameSettings(*m_pending, job))
        m_pending.reset();
    // The run in progress computes a picture no longer asked for.
    if (m_worker && !sameSettings(m_job, job))
        m_worker->requestStop();
    refreshPreview();
}

void ImageWidget::restartJob(const SmoothingJob& job)
{
    m_preview = true;
    m_wanted = job;
    if (!m_lastResult.empty() && sameSettings(m_lastJob, job)) {
        // The settings came back to the picture shown: nothing to compute.
        m_pending.reset();
        if (m_worker)
            m_worker->requestStop();
    } else if (m_worker) {
        // Only one run per page: this one starts when the running one has ended.
        if (sameSettings(m_job, job)) {
            m_pending.reset();
        } else {
            m_worker->requestStop();
            m_pending = job;
        }
    } else {
        m_pending.reset();
        m_job = job;
        startRun();
    }
    refreshPreview();
}

void ImageWidget::stopPreview()
{
    m_pending.reset();
    if (m_worker)
        m_worker->requestStop();
    refreshPreview();
}

void ImageWidget::refreshPreview()
{
    // Derived every time from what the panel asks for, what runs and what has
    // finished, so that no order of events can leave a picture of other
    // settings unveiled or saveable.
    const bool running = isRunning();
    const SmoothingJob& wanted = m_wanted ? *m_wanted : m_job;
    const bool current = !m_lastResult.empty() && sameSettings(m_lastJob, wanted);
    m_failed = !running && !current && m_failedJob && sameSettings(*m_failedJob, wanted);
    m_resultImage = current ? m_lastResult : cv::Mat();

    if (m_failed) {
        ui->lbl_param->setText(caption(*m_failedJob, false, 0.0f));
        showText(tr("The run failed: %1").arg(m_failure));
    } else if (!m_lastResult.empty()) {
        if (!showsPicture() || m_pixels.data != m_lastResult.data)
            showPixels(m_lastResult);
        ui->lbl_img->setVeiled(!current);
        ui->lbl_param->setText(running && !current ? caption(m_job, false, 0.0f)
                                                   : caption(m_lastJob, true, m_lastSeconds));
    } else {
        ui->lbl_param->setText(caption(running ? m_job : wanted, false, 0.0f));
        showText(running ? tr("Generating...") : tr("Preview stopped"));
    }
    ui->pgb_progress->setVisible(running);
    updateCompareButton();
    emit resultChanged();
}

bool ImageWidget::isRunning() const
{
    // From startRun until the page has heard of the run's end.
    return m_worker != nullptr;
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
    if (m_worker)
        m_worker->requestStop();
}
