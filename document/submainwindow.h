// The document window: one loaded image with its parameter panel, its information
// table and a tab per run.
#pragma once

#include "view/smoothingjob.h"
#include "view/zoomhost.h"

#include <QPointer>
#include <QWidget>

#include <opencv2/core.hpp>

#include <string>

namespace Ui {
class SubMainWindow;
}
class ImageWidget;
class QTimer;

class SubMainWindow : public QWidget, public ZoomHost {
    Q_OBJECT
public:
    explicit SubMainWindow(QWidget* parent = nullptr);
    ~SubMainWindow() override;

    // Reads the image, fills the information table and opens the "Input" tab.
    // Reports an unreadable or too large image in a message box and returns false,
    // leaving the window untouched otherwise.
    bool loadImage(const QString& fileName);

    // What the next press of Run will compute.
    SmoothingJob currentJob() const;
    // The processor of the next runs, as the processor buttons choose it. The
    // emulated device (no button: it counts as the GPU) serves tests and
    // demonstrations.
    void setDevice(quenza::Device device);
    const std::string& fileName() const { return m_fileName; }
    int runCount() const { return m_runCount; }

    // The page of the current tab, or null.
    ImageWidget* currentPage() const;
    // The current tab is a result tab whose run has ended with a picture: the
    // condition for saving, apart from this document being the active one.
    bool canSaveCurrent() const;
    // Asks every running job of this document to stop.
    void requestStopAll();

    // What pressing Run does: a new result tab with a run of the current settings.
    void run();
    // Closes the current result tab as its close button would; on the "Input"
    // tab, closes the document.
    void closeCurrentTab();

    // The photo as loaded, 8-bit B, G, R.
    const cv::Mat& inputImage() const { return m_inputImage; }
    // What the live preview smooths: the photo, or above a megapixel a reduced copy.
    const cv::Mat& previewSource() const { return m_previewSource; }

signals:
    // What the main window's actions act on may have changed: whether the
    // current tab holds a result that can be saved, its zoom, its Compare.
    void pageStateChanged();

private slots:
    void on_hsl_alpha_valueChanged(int value);
    void on_dsb_alpha_valueChanged(double value);
    void on_cmb_beta_currentIndexChanged(int index);
    void on_chb_bilateral_stateChanged(int state);
    void on_tabs_currentChanged(int index);
    void on_tabs_tabCloseRequested(int index);
    void on_hsl_sigmaS_valueChanged(int value);
    void on_dsb_sigmaS_valueChanged(double value);
    void on_hsl_sigmaR_valueChanged(int value);
    void on_dsb_sigmaR_valueChanged(double value);
    void on_rdb_cpu_clicked();
    void on_rdb_gpu_clicked();
    void on_btn_run_clicked();
    void on_chb_livePreview_toggled(bool on);
    // A run of the current settings in the Preview tab, made when first needed.
    void startPreviewRun();

private:
    // The preview follows the new settings at once; with the live preview on, a
    // new run starts once they have rested for kPreviewRestMs.
    void settingsChanged();
    void addPage(ImageWidget* page, const QString& text);
    // The photo the preview smooths: the input, or above a megapixel a copy
    // reduced to fit kPreviewMaxSide × kPreviewMaxSide.
    void makePreviewSource();

    static constexpr int kPreviewRestMs = 150;
    static constexpr double kPreviewMaxPixels = 1e6;
    static constexpr int kPreviewMaxSide = 1024;

    Ui::SubMainWindow* ui;
    quenza::SmoothingParameters m_parameters; // the panel's settings
    quenza::Device m_device = quenza::Device::Cpu;
    std::string m_fileName;
    cv::Mat m_inputImage; // B, G, R; the result pages compare with it
    cv::Mat m_previewSource;
    QString m_previewNote; // the caption's note when the preview runs on a reduced copy
    QPointer<ImageWidget> m_preview;
    QTimer* m_restTimer = nullptr;
    int m_runCount = 0;
};
