// Input and result pages of a document.
#include "view/imagewidget.h"

#include "ui_imagewidget.h"
#include "view/imagelabel.h"
#include "view/imagescrollarea.h"
#include "view/workingthread.h"
#include "view/zoomhost.h"

#include <QCoreApplication>
#include <QKeySequence>
#include <QPixmap>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

// How often the progress bar of a run in progress is brought up to date.
constexpr int kBarIntervalMs = 100;
// Zoom steps multiply or divide by the single-precision 1.2, computed in double.
constexpr double kZoomStep = double(1.2f);
constexpr float kMaxZoom = 5.0f;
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
        if (!m_centring)
            applyViewCentre();
    });
    // Arrow keys and the scroll bars move the view too. When an action is
    // reported the slider already stands where it goes, its value not yet.
    for (QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()})
        connect(bar, &QAbstractSlider::actionTriggered, this, &ImageWidget::rememberViewCentre);

    // Window shortcuts: in a document window they act whichever part of the
    // document has the focus. Only the current page of a document is visible,
    // and Qt offers a sub-window's shortcuts only while it holds the focus, so
    // one page at a time takes them.
    auto* fit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_0), this);
    connect(fit, &QShortcut::activated, ui->btn_fit, &QPushButton::click);
    auto* compare = new QShortcut(QKeySequence(Qt::Key_C), this);
    connect(compare, &QShortcut::activated, ui->btn_compare, &QPushButton::click);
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
    m_shownZoom = 0.0f;
    ui->btn_fit->setEnabled(!m_image.isNull());
    showImage();
}

void ImageWidget::showText(const QString& text)
{
    // The message fills the tab, centred, with no scroll bars.
    ui->lbl_img->setBeforePixmap(QPixmap());
    ui->lbl_img->setVeiled(false);
    ui->scr_img->setWidgetResizable(true);
    ui->lbl_img->setText(text);
    m_shownZoom = 0.0f;
    ui->btn_fit->setEnabled(false);
}

bool ImageWidget::showsPicture() const
{
    return !m_image.isNull() && m_shownZoom > 0.0f;
}

void ImageWidget::showImage()
{
    // A running page has no picture yet and keeps showing "Generating...".
    if (m_image.isNull())
        return;
    const float z = zoomFactor();
    ImageLabel* label = ui->lbl_img;
    // Becoming current redraws a page; at an unchanged factor the pixmap stands.
    const bool rescale = z != m_shownZoom;
    if (rescale) {
        const int w = int(float(m_image.width()) * z);
        const int h = int(float(m_image.height()) * z);
        // Each side scaled and truncated on its own: keeping the exact ratio would
        // cut a further pixel or more off the other side, and a fitted picture
        // would stop short of the tab.
        const QImage scaled =
            (w > 0 && h > 0)
                ? m_image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                : QImage();
        label->setPixmap(QPixmap::fromImage(scaled));
        m_shownZoom = z;
    }

    const QSize size = label->pixmap().size();
    if (ui->btn_compare->isChecked() && !m_comparison.empty() && !size.isEmpty()) {
        if (m_comparisonImage.isNull()) {
            cv::cvtColor(m_comparison, m_comparisonPixels, cv::COLOR_BGR2RGB);
            m_comparisonImage = QImage(m_comparisonPixels.data, m_comparisonPixels.cols,
                                       m_comparisonPixels.rows, int(m_comparisonPixels.step),
                                       QImage::Format_RGB888);
        }
        // Scaled to the very size of the result's pixmap, both pictures take
        // their pixels from the same places.
        if (rescale || !label->isComparing())
            label->setBeforePixmap(QPixmap::fromImage(m_comparisonImage.scaled(
                size, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
    } else if (label->isComparing()) {
        label->setBeforePixmap(QPixmap());
    }

    // The label is exactly the picture; the scroll area centres it when smaller
    // than the viewport and scrolls it when larger.
    m_centring = true;
    ui->scr_img->setWidgetResizable(false);
    label->resize(size);
    // The scroll area shows or hides its scroll bars in a queued call. Taking
    // that call now gives the viewport its final size before the picture is
    // placed in it, so what the page shows does not shift a moment later.
    QCoreApplication::sendPostedEvents(ui->scr_img, QEvent::MetaCall);
    m_centring = false;
    applyViewCentre();
}

void ImageWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Another page of the document may have moved the view meanwhile.
    applyViewCentre();
}

void ImageWidget::applyViewCentre()
{
    if (!showsPicture())
        return;
    const QPointF centre = viewCentre();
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
    setViewCentre(QPointF(
        middle(ui->scr_img->horizontalScrollBar()->sliderPosition(), picture.width(), room.width()),
        middle(ui->scr_img->verticalScrollBar()->sliderPosition(), picture.height(),
               room.height())));
}

void ImageWidget::updateZoomControls()
{
    const float z = zoomFactor();
    // Fit can choose a factor below a tenth, which one decimal would show as 0.0x.
    ui->lbl_zoom->setText(QString::asprintf(z < 0.1f ? "%.2fx" : "%.1fx", double(z)));
    // Enabled exactly when a press acts, also at a fitted factor on a limit.
    ui->btn_zoomOut->setEnabled(z > kMinZoom);
    ui->btn_zoomIn->setEnabled(z < kMaxZoom);
}

void ImageWidget::zoomAround(float factor, QPoint anchor)
{
    // Only a picture the user sees has a point under the anchor to keep.
    const ImageLabel* label = ui->lbl_img;
    const bool keep = showsPicture() && isVisible() && !label->size().isEmpty();
    QPointF at;
    if (keep) {
        // The picture point at the middle of the anchor's screen pixel, as fractions.
        at = QPointF((anchor.x() + 0.5 - label->x()) / label->width(),
                     (anchor.y() + 0.5 - label->y()) / label->height());
    }
    setZoomFactor(factor);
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

void ImageWidget::onWheel(int delta, QPoint at)
{
    const float z = zoomFactor();
    if (delta > 0 && z < kMaxZoom)
        zoomAround(float(double(z) * kZoomStep), at);
    else if (delta < 0 && z > kMinZoom)
        zoomAround(float(double(z) / kZoomStep), at);
}

void ImageWidget::on_btn_zoomIn_clicked()
{
    const float z = zoomFactor();
    if (!(z < kMaxZoom))
        return;
    const QSize room = ui->scr_img->viewport()->size();
    zoomAround(float(double(z) * kZoomStep), QPoint(room.width() / 2, room.height() / 2));
}

void ImageWidget::on_btn_zoomOut_clicked()
{
    const float z = zoomFactor();
    if (!(z > kMinZoom))
        return;
    const QSize room = ui->scr_img->viewport()->size();
    zoomAround(float(double(z) / kZoomStep), QPoint(room.width() / 2, room.height() / 2));
}

void ImageWidget::on_btn_fit_clicked()
{
    if (m_image.isNull())
        return;
    // The room without scroll bars: a fitted picture needs none. Beyond the
    // largest step a picture would only show bigger pixels.
    const QSize room = ui->scr_img->maximumViewportSize();
    const float z = std::min({float(room.width()) / float(m_image.width()),
                              float(room.height()) / float(m_image.height()), kMaxZoom});
    if (!(z > 0.0f))
        return;
    setZoomFactor(z);
    setViewCentre(QPointF(0.5, 0.5));
    showImage();
    updateZoomControls();
}

void ImageWidget::on_btn_compare_toggled(bool)
{
    showImage();
}

void ImageWidget::setComparisonImage(const cv::Mat& bgr)
{
    m_comparison = bgr;
    m_comparisonPixels.release();
    m_comparisonImage = QImage();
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

QPointF ImageWidget::viewCentre() const
{
    const ZoomHost* host = zoomHost();
    return host ? host->viewCentre() : m_ownCentre;
}

void ImageWidget::setViewCentre(QPointF centre)
{
    if (ZoomHost* host = zoomHost())
        host->setViewCentre(centre);
    else
        m_ownCentre = centre;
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
    m_superseded = false;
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
    if (ended->wasStopped())
        ++m_stoppedRuns;
    if (m_preview) {
        if (m_pending) {
            m_job = *m_pending;
            m_pending.reset();
            startRun();
            return;
        }
        // Settings changed or the preview was turned off while this run went on:
        // its picture, if it has one, belongs to settings no longer asked for.
        if (m_superseded || ended->wasStopped()) {
            showLastResult();
            return;
        }
    }
    ui->pgb_progress->setValue(1000);
    if (ended->isFailed()) {
        m_failed = true;
        m_resultImage.release();
        showText(tr("The run failed: %1").arg(QString::fromStdString(ended->errorText())));
    } else {
        m_failed = false;
        m_resultImage = ended->result();
        m_lastResult = m_resultImage;
        m_lastJob = m_job;
        m_lastSeconds = ended->runningTime();
        ui->lbl_param->setText(caption(m_job, true, m_lastSeconds));
        ui->lbl_img->setVeiled(false);
        showPixels(m_resultImage);
    }
    updateCompareButton();
    ui->pgb_progress->hide();
    emit jobEnded();
    emit resultChanged();
}

void ImageWidget::setPreviewSource(const cv::Mat& source, const QString& note)
{
    m_preview = true;
    m_source = source;
    m_note = note;
    setComparisonImage(source);
}

void ImageWidget::supersede()
{
    if (!m_preview)
        return;
    m_superseded = true;
    if (m_worker)
        m_worker->requestStop();
    m_resultImage.release();
    if (showsPicture())
        ui->lbl_img->setVeiled(true);
    updateCompareButton();
    emit resultChanged();
}

void ImageWidget::restartJob(const SmoothingJob& job)
{
    m_preview = true;
    if (isRunning()) {
        // Only one run per page: this one starts when the running one has ended.
        supersede();
        m_pending = job;
        return;
    }
    m_pending.reset();
    m_job = job;
    if (!showsPicture())
        showText(tr("Generating..."));
    startRun();
}

void ImageWidget::stopPreview()
{
    m_pending.reset();
    if (isRunning()) {
        supersede(); // the last picture is shown once the run has ended
        return;
    }
    showLastResult();
}

void ImageWidget::showLastResult()
{
    ui->pgb_progress->hide();
    ui->lbl_img->setVeiled(false);
    m_resultImage = m_lastResult;
    if (!m_lastResult.empty()) {
        ui->lbl_param->setText(caption(m_lastJob, true, m_lastSeconds));
        if (!showsPicture())
            showPixels(m_lastResult);
    } else {
        ui->lbl_param->setText(caption(m_job, false, 0.0f));
        showText(tr("Preview stopped"));
    }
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
