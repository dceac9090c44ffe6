// One tab page of a document: the input picture, one smoothing run from
// "Generating..." and its progress bar to the finished picture with its caption,
// or the live preview. The picture sits in a scroll area that pans and zooms and
// is drawn from its pixels, only the part on screen; a finished result can be
// compared with the input, side by side across a divider.
#pragma once

#include "view/smoothingjob.h"
#include "view/zoomhost.h"

#include <QImage>
#include <QPointF>
#include <QSize>
#include <QWidget>

#include <opencv2/core.hpp>

#include <memory>
#include <optional>

namespace Ui {
class ImageWidget;
}
class QTimer;
class WorkingThread;

class ImageWidget : public QWidget {
    Q_OBJECT
public:
    explicit ImageWidget(QWidget* parent = nullptr);
    // A run still in progress is asked to stop and waited for, so neither the
    // worker nor the engine outlives what they use.
    ~ImageWidget() override;

    // Input role: shows an 8-bit B, G, R image (shared, not copied) with the
    // given caption and no bar.
    void showInput(const cv::Mat& bgr, const QString& caption);

    // Shows a picture given as a QImage (copied into the page's B, G, R
    // pixels): for pages outside a document.
    void setImage(const QImage& image);
    // Redraws the picture at the document's zoom, showing the part of it the
    // document's pages show (and, while the view follows the room, fitting it).
    void showImage();
    // Shows the zoom in per cent and enables the zoom buttons that can still act.
    void updateZoomControls();

    // What the zoom buttons, the wheel and the keys do.
    void zoomIn();
    void zoomOut();
    void zoomToActualSize(); // 100 %: a photo pixel per screen pixel
    void fitToTab();         // the whole photo, and so on as the tab changes size
    void setComparing(bool on);
    bool canZoomIn() const;
    bool canZoomOut() const;
    bool hasPicture() const; // something to zoom
    bool canCompare() const;
    bool isComparing() const;

    // The input photo (8-bit B, G, R) a result page compares its result with.
    // Shared, not copied.
    void setComparisonImage(const cv::Mat& bgr);

    // Result role: the caller fills the job, then starts it once.
    void setJob(const SmoothingJob& job);
    const SmoothingJob& job() const;
    void startJob();

    // Preview role: the page smooths `source` (8-bit B, G, R; the photo or a
    // reduced copy of it, which is also what it compares with) instead of the
    // job's file, and takes new settings at any time. `photoSize` is the size of
    // the photo itself: the page shows `source` as large as the other pages
    // show the photo. `note`, when not empty, is added to the caption.
    void setPreviewSource(const cv::Mat& source, const QString& note, QSize photoSize);
    // True for a preview of a reduced copy: what it saves is smaller than the photo.
    bool isReducedPreview() const;
    QSize previewSourceSize() const;
    // The panel now asks for `job`'s settings. A run for others is stopped at
    // once, and a picture of other settings is veiled and cannot be saved; a
    // picture of these settings (they came back to it) is current again.
    void followSettings(const SmoothingJob& job);
    // Runs `job` as soon as no run of this page is in progress (a stopped run
    // still finishing is waited for), unless the picture shown is of it already.
    void restartJob(const SmoothingJob& job);
    // Stops the run in progress and drops settings not yet run; the last
    // finished picture stays, veiled unless it is of the panel's settings.
    void stopPreview();
    bool isPreview() const { return m_preview; }
    // How many of this page's runs gave up because they were stopped.
    int stoppedRuns() const { return m_stoppedRuns; }

    bool isRunning() const;   // a job was started and has not ended
    bool hasResult() const;   // a picture of the settings asked for (it can be saved)
    bool hasFailed() const;   // the job ended with an error, shown in place of the picture
    cv::Mat resultImage() const; // 8-bit B, G, R; empty unless hasResult()

    // Asks a running engine to give up at its next step (closing, shutting down).
    void requestStop();

    // The zoom factor shared with the other pages of the document.
    float zoomFactor() const;

signals:
    // The job has ended, with a picture or with an error.
    void jobEnded();
    // Whether the page has a picture to save may have changed.
    void resultChanged();
    // The zoom, or what the page can do with it or with Compare, has changed.
    void viewChanged();

public slots:
    void on_btn_zoomIn_clicked();
    void on_btn_zoomOut_clicked();
    // Scales the picture to the room the tab has for it.
    void on_btn_fit_clicked();
    // Input left of the divider, result right of it.
    void on_btn_compare_toggled(bool on);
    // Brings the progress bar up to date with the run in progress.
    void updateProgress();

private slots:
    // The worker's run has ended: its picture, or its failure, is shown.
    void runEnded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    ZoomHost* view() const;
    QSize photoSize() const;
    // The factor that shows the whole photo in the room the tab has.
    float fitFactor() const;
    float zoomFloor() const;
    QString caption(const SmoothingJob& job, bool withTime, float seconds) const;
    // Starts a worker for m_job (on the preview source, if any).
    void startRun();
    // Brings a preview's picture, veil, caption and bar in line with what the
    // panel asks for, what runs and what has finished.
    void refreshPreview();
    void showPixels(const cv::Mat& bgr);
    // Shows a message in place of the picture.
    void showText(const QString& text);
    bool showsPicture() const;

    // Changes the factor keeping the picture point under `anchor` (viewport
    // coordinates) where it is.
    void zoomAround(float factor, QPoint anchor);
    void zoomAroundMiddle(float factor);
    void onWheel(int delta, QPoint at);
    // Scrolls so that the document's view centre is in the middle, as far as the
    // picture reaches.
    void applyViewCentre();
    // Records the picture point in the middle of the view as the document's
    // view centre, after the user moved the view.
    void rememberViewCentre();
    void updateCompareButton();

    Ui::ImageWidget* ui;
    QTimer* m_barTimer = nullptr;
    cv::Mat m_pixels;      // B, G, R pixels the page shows, shared with whoever made them
    QSize m_photoSize;     // the photo's size, which m_pixels may be a reduced copy of
    cv::Mat m_resultImage; // what Save writes: empty unless hasResult()
    SmoothingJob m_job;
    std::unique_ptr<WorkingThread> m_worker; // the run in progress, or null
    cv::Mat m_comparison; // B, G, R input photo a result page compares with
    mutable ZoomHost m_ownView; // used only by a page that is not inside a document
    bool m_centring = false; // the page itself is moving the scroll bars
    bool m_failed = false;
    bool m_started = false; // startJob has been called

    // Preview role.
    bool m_preview = false;
    cv::Mat m_source;                      // what the preview smooths
    QString m_note;                        // added to the caption
    std::optional<SmoothingJob> m_wanted;  // the settings the panel asks for
    std::optional<SmoothingJob> m_pending; // settings to run once the page is free
    cv::Mat m_lastResult;                  // the last finished picture, its settings and time
    SmoothingJob m_lastJob;
    float m_lastSeconds = 0.0f;
    std::optional<SmoothingJob> m_failedJob; // the settings of the last run that failed
    QString m_failure;
    int m_stoppedRuns = 0;
};
