// One tab page of a document: the input picture, or one smoothing run from
// "Generating..." and its progress bar to the finished picture with its caption.
// The picture sits in a scroll area that pans and zooms; a finished result can
// be compared with the input, side by side across a divider.
#pragma once

#include "quenza/run_control.h"
#include "view/smoothingjob.h"

#include <QImage>
#include <QPointF>
#include <QWidget>

#include <opencv2/core.hpp>

#include <memory>
#include <optional>

namespace Ui {
class ImageWidget;
}
class QTimer;
class WorkingThread;
class ZoomHost;

class ImageWidget : public QWidget {
    Q_OBJECT
public:
    explicit ImageWidget(QWidget* parent = nullptr);
    // A run still in progress is asked to stop and waited for, so neither the
    // worker nor the engine outlives the progress cell and stop flag they use.
    ~ImageWidget() override;

    // Input role: shows an 8-bit B, G, R image with the given caption and no bar.
    void showInput(const cv::Mat& bgr, const QString& caption);

    // Stores the picture (a shared copy) and shows it at the zoom factor.
    void setImage(QImage image);
    // Redraws the picture at the current zoom factor, showing the part of it
    // the document's pages show.
    void showImage();
    // Shows the zoom factor and enables the zoom buttons that can still act.
    void updateZoomControls();

    // The input photo (8-bit B, G, R) a result page compares its result with.
    // Shared, not copied; converted only when the comparison is first shown.
    void setComparisonImage(const cv::Mat& bgr);

    // Result role: the caller fills the job, then starts it once.
    void setJob(const SmoothingJob& job);
    const SmoothingJob& job() const;
    void startJob();

    // Preview role: the page smooths `source` (8-bit B, G, R; the photo or a
    // reduced copy of it, which is also what it compares with) instead of the
    // job's file, and takes new settings at any time. `note`, when not empty,
    // is added to the caption.
    void setPreviewSource(const cv::Mat& source, const QString& note);
    // The settings changed: the run in progress is stopped at once, and the
    // picture, veiled, cannot be saved until the one for the new settings is in.
    void supersede();
    // Runs `job` as soon as no run of this page is in progress (a stopped run
    // still finishing is waited for). Its picture is shown only if no newer
    // settings came meanwhile.
    void restartJob(const SmoothingJob& job);
    // Stops the run in progress, drops settings not yet run, and shows the last
    // finished picture again with its own caption.
    void stopPreview();
    bool isPreview() const { return m_preview; }
    // How many of this page's runs gave up because they were stopped.
    int stoppedRuns() const { return m_stoppedRuns; }

    bool isRunning() const;   // a job was started and has not ended
    bool hasResult() const;   // the job ended with a picture (it can be saved)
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

public slots:
    void on_btn_zoomIn_clicked();
    void on_btn_zoomOut_clicked();
    // Scales the picture to the room the tab has for it (Ctrl+0).
    void on_btn_fit_clicked();
    // Input left of the divider, result right of it (C).
    void on_btn_compare_toggled(bool on);
    // Brings the progress bar up to date with the run in progress.
    void updateProgress();

private slots:
    // The worker's run has ended: its picture, or its failure, is shown.
    void runEnded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    ZoomHost* zoomHost() const;
    void setZoomFactor(float factor);
    QPointF viewCentre() const;
    void setViewCentre(QPointF centre);
    QString caption(const SmoothingJob& job, bool withTime, float seconds) const;
    // Starts a worker for m_job (on the preview source, if any).
    void startRun();
    // A preview's run ended without a picture to show: back to the last one.
    void showLastResult();
    void showPixels(const cv::Mat& bgr);
    // Shows a message in place of the picture.
    void showText(const QString& text);
    bool showsPicture() const;

    // Changes the factor keeping the picture point under `anchor` (viewport
    // coordinates) where it is.
    void zoomAround(float factor, QPoint anchor);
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
    cv::Mat m_resultImage;
    cv::Mat m_displayPixels; // R, G, B pixels m_image refers to; never reallocated while shown
    SmoothingJob m_job;
    std::unique_ptr<WorkingThread> m_worker; // the run in progress, or null
    QImage m_image;
    float m_shownZoom = 0.0f; // the factor the label's pixmap was scaled with; 0: none
    cv::Mat m_comparison;      // B, G, R input photo a result page compares with
    cv::Mat m_comparisonPixels; // its R, G, B pixels m_comparisonImage refers to
    QImage m_comparisonImage;
    float m_ownZoom = 1.0f; // used only by a page that is not inside a document
    QPointF m_ownCentre{0.5, 0.5}; // likewise
    bool m_centring = false; // the page itself is moving the scroll bars
    bool m_failed = false;
    bool m_started = false; // startJob has been called

    // Preview role.
    bool m_preview = false;
    cv::Mat m_source;               // what the preview smooths
    QString m_note;                 // added to the caption
    bool m_superseded = false;      // newer settings came since the run started
    std::optional<SmoothingJob> m_pending; // settings to run once the page is free
    cv::Mat m_lastResult;           // the last finished picture, its settings and time
    SmoothingJob m_lastJob;
    float m_lastSeconds = 0.0f;
    int m_stoppedRuns = 0;
};
