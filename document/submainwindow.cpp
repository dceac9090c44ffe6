// The document window: parameter panel, image loading, information table and the
// tabs of its runs.
#include "document/submainwindow.h"

#include "document/dialogs.h"
#include "document/gpusupport.h"
#include "quenza/image_file.h"
#include "ui_submainwindow.h"
#include "view/imagewidget.h"

#include <QByteArray>
#include <QDir>
#include <QMdiSubWindow>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTableWidgetItem>
#include <QTimer>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace {

// κ for each item of the updating-weight list, in list order.
constexpr float kKappaChoices[] = {1.05f, 2.0f, 4.0f, 8.0f};

const QString kInputTabText = QStringLiteral("Input");

// The part of the path after its last slash, else after its last backslash, else
// the whole path.
std::string baseName(const std::string& path)
{
    std::size_t cut = path.rfind('/');
    if (cut == std::string::npos)
        cut = path.rfind('\\');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The text after the name's last dot, lower-cased; "unknown" without a dot.
std::string typeOf(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return "unknown";
    std::string type = name.substr(dot + 1);
    for (char& c : type)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return type;
}

// A sub-window coming back from the maximised state keeps to the MDI area, which
// may be smaller than the size it was given before it had one.
void keepWithinArea(QMdiSubWindow* frame, Qt::WindowStates state)
{
    const QWidget* area = frame->parentWidget();
    if (!area || (state & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)))
        return;
    QRect g = frame->geometry();
    g.setSize(g.size().boundedTo(area->size()));
    g.moveLeft(std::clamp(g.left(), 0, area->width() - g.width()));
    g.moveTop(std::clamp(g.top(), 0, area->height() - g.height()));
    frame->setGeometry(g);
}

} // namespace

SubMainWindow::SubMainWindow(QWidget* parent) : QWidget(parent), ui(new Ui::SubMainWindow)
{
    ui->setupUi(this);

    // The value column stretches to the table's width once it is laid out.
    ui->tbl_info->setColumnWidth(0, 60);
    ui->dsb_alpha->setShownDecimals(3);

    m_restTimer = new QTimer(this);
    m_restTimer->setSingleShot(true);
    m_restTimer->setInterval(kPreviewRestMs);
    connect(m_restTimer, &QTimer::timeout, this, &SubMainWindow::startPreviewRun);

    // Setting the buttons here calls no slot: auto-connection reacts to clicks only.
    if (gpuAvailable()) {
        m_device = quenza::Device::Gpu;
    } else {
        ui->rdb_cpu->setChecked(true);
        ui->rdb_gpu->setChecked(false);
        ui->rdb_gpu->setEnabled(false);
        ui->rdb_gpu->setToolTip(gpuUnavailableReason());
        m_device = quenza::Device::Cpu;
    }
}

SubMainWindow::~SubMainWindow()
{
    // Let every running engine start giving up at once; each page then waits for
    // its own worker as Qt deletes it. The tab widget must not call back into
    // this half-destroyed window while its pages go.
    requestStopAll();
    ui->tabs->blockSignals(true);
    delete ui;
}

void SubMainWindow::requestStopAll()
{
    for (ImageWidget* page : findChildren<ImageWidget*>())
        page->requestStop();
}

SmoothingJob SubMainWindow::currentJob() const
{
    SmoothingJob job;
    job.fileName = m_fileName;
    job.parameters = m_parameters;
    job.device = m_device;
    job.width = m_inputImage.cols;
    job.height = m_inputImage.rows;
    return job;
}

ImageWidget* SubMainWindow::currentPage() const
{
    return qobject_cast<ImageWidget*>(ui->tabs->currentWidget());
}

bool SubMainWindow::canSaveCurrent() const
{
    // Tabs are told apart by their text, never by their position: they can be
    // dragged. A run that failed has no picture and so cannot be saved.
    if (ui->tabs->count() <= 1)
        return false;
    if (ui->tabs->tabText(ui->tabs->currentIndex()) == kInputTabText)
        return false;
    const ImageWidget* page = currentPage();
    return page && page->hasResult();
}

bool SubMainWindow::loadImage(const QString& fileName)
{
    setWindowTitle(fileName);
    const QByteArray local = fileName.toLocal8Bit();
    const std::string path(local.constData(), std::size_t(local.size()));

    // The header is read first: an image above the engine's limit is refused
    // before any of it is decoded, however small its file.
    const quenza::ImageFileRead read = quenza::readImageFile(path, quenza::kDefaultMaxPixels);
    const cv::Mat& image = read.image;

    if (!read.ok()) {
        // Which file, and why, in the engine's words made a sentence.
        QString why = QString::fromLocal8Bit(read.problem.c_str());
        if (!why.isEmpty())
            why = why.left(1).toUpper() + why.mid(1) + QLatin1Char('.');
        const QString where = QDir::toNativeSeparators(fileName);
        if (read.status == quenza::ImageFileCheck::Status::TooLarge)
            dialogs::information(this, tr("Insufficient memory"),
                                 tr("Sorry, the image is too large.\n\n%1\n%2").arg(where, why));
        else
            dialogs::information(this, tr("Error"),
                                 tr("Error while opening image file.\n\n%1\n%2").arg(where, why));
        return false;
    }

    m_fileName = path;

    const std::string name = baseName(path);
    const QString values[] = {
        QString::fromLocal8Bit(name.c_str()),
        QString::fromLocal8Bit(typeOf(name).c_str()),
        QString::asprintf("%dpx", image.cols),
        QString::asprintf("%dpx", image.rows),
    };
    for (int row = 0; row < 4; ++row)
        ui->tbl_info->setItem(row, 1, new QTableWidgetItem(values[row]));

    // A photo larger than its tab opens whole, a smaller one at 100 %; the
    // view follows the tab's size until the user zooms.
    setFitLimit(1.0f);
    setViewCentre(QPointF(0.5, 0.5));
    m_inputImage = image;
    auto* input = new ImageWidget;
    addPage(input, tr("Input"));
    // The input stays as long as the document: its tab offers no close button.
    const int inputIndex = ui->tabs->indexOf(input);
    for (const QTabBar::ButtonPosition side : {QTabBar::LeftSide, QTabBar::RightSide})
        ui->tabs->tabBar()->setTabButton(inputIndex, side, nullptr);
    input->showInput(m_inputImage, tr("Input Image"));
    input->updateZoomControls();
    makePreviewSource();

    // Also the size the sub-window comes back to from the maximised state: the
    // whole panel beside a useful picture area.
    if (QWidget* frame = parentWidget()) {
        frame->resize(frame->sizeHint());
        if (auto* sub = qobject_cast<QMdiSubWindow*>(frame))
            connect(sub, &QMdiSubWindow::windowStateChanged, sub,
                    [sub](Qt::WindowStates, Qt::WindowStates now) { keepWithinArea(sub, now); });
    }
    return true;
}

namespace {

// A slider and its number box show one value: each follows the other without
// reporting it back. The slider stops at its ends for a value beyond them.
void showQuietly(QDoubleSpinBox* box, double value)
{
    const QSignalBlocker quiet(box);
    box->setValue(value);
}

void showQuietly(QSlider* slider, double position)
{
    const QSignalBlocker quiet(slider);
    slider->setValue(int(std::lround(std::clamp(position, double(slider->minimum()),
                                                double(slider->maximum())))));
}

} // namespace

void SubMainWindow::on_hsl_alpha_valueChanged(int value)
{
    m_parameters.lambda = float(double(value) / 1000.0);
    showQuietly(ui->dsb_alpha, double(value) / 1000.0);
    settingsChanged();
}

void SubMainWindow::on_dsb_alpha_valueChanged(double value)
{
    m_parameters.lambda = float(value);
    showQuietly(ui->hsl_alpha, value * 1000.0);
    settingsChanged();
}

void SubMainWindow::on_cmb_beta_currentIndexChanged(int index)
{
    if (index >= 0 && index < int(std::size(kKappaChoices)))
        m_parameters.kappa = kKappaChoices[index];
    settingsChanged();
}

void SubMainWindow::on_chb_bilateral_stateChanged(int state)
{
    m_parameters.useBilateral = (state == Qt::Checked);
    // The σ values are kept while greyed out; they only matter with the pre-filter.
    for (QWidget* w : {static_cast<QWidget*>(ui->lbl_sigmaR), static_cast<QWidget*>(ui->hsl_sigmaR),
                       static_cast<QWidget*>(ui->dsb_sigmaR),
                       static_cast<QWidget*>(ui->lbl_sigmaS), static_cast<QWidget*>(ui->hsl_sigmaS),
                       static_cast<QWidget*>(ui->dsb_sigmaS)})
        w->setEnabled(m_parameters.useBilateral);
    settingsChanged();
}

void SubMainWindow::on_hsl_sigmaS_valueChanged(int value)
{
    m_parameters.sigmaS = float(double(value) / 100.0);
    showQuietly(ui->dsb_sigmaS, double(value) / 100.0);
    settingsChanged();
}

void SubMainWindow::on_dsb_sigmaS_valueChanged(double value)
{
    m_parameters.sigmaS = float(value);
    showQuietly(ui->hsl_sigmaS, value * 100.0);
    settingsChanged();
}

void SubMainWindow::on_hsl_sigmaR_valueChanged(int value)
{
    m_parameters.sigmaR = float(double(value) / 100.0);
    showQuietly(ui->dsb_sigmaR, double(value) / 100.0);
    settingsChanged();
}

void SubMainWindow::on_dsb_sigmaR_valueChanged(double value)
{
    m_parameters.sigmaR = float(value);
    showQuietly(ui->hsl_sigmaR, value * 100.0);
    settingsChanged();
}

void SubMainWindow::on_rdb_cpu_clicked()
{
    setDevice(quenza::Device::Cpu);
}

void SubMainWindow::on_rdb_gpu_clicked()
{
    setDevice(quenza::Device::Gpu);
}

void SubMainWindow::setDevice(quenza::Device device)
{
    const bool cpu = device == quenza::Device::Cpu;
    ui->rdb_cpu->setChecked(cpu);
    ui->rdb_gpu->setChecked(!cpu);
    if (device == m_device)
        return;
    m_device = device;
    settingsChanged();
}

void SubMainWindow::on_chb_livePreview_toggled(bool on)
{
    if (on) {
        settingsChanged();
        return;
    }
    m_restTimer->stop();
    if (m_preview)
        m_preview->stopPreview();
}

void SubMainWindow::settingsChanged()
{
    // The preview hears at once, live or not, so that a picture of other
    // settings is never offered as the panel's; a run for others stops now.
    if (m_preview)
        m_preview->followSettings(currentJob());
    // A new run starts once the new value has rested a moment.
    if (ui->chb_livePreview->isChecked())
        m_restTimer->start();
}

void SubMainWindow::makePreviewSource()
{
    m_previewSource = m_inputImage;
    m_previewNote.clear();
    const double pixels = double(m_inputImage.cols) * double(m_inputImage.rows);
    if (pixels <= kPreviewMaxPixels)
        return;
    const double scale = std::min(double(kPreviewMaxSide) / m_inputImage.cols,
                                  double(kPreviewMaxSide) / m_inputImage.rows);
    const cv::Size size(std::max(1, int(std::lround(m_inputImage.cols * scale))),
                        std::max(1, int(std::lround(m_inputImage.rows * scale))));
    cv::resize(m_inputImage, m_previewSource, size, 0, 0, cv::INTER_AREA);
    m_previewNote = tr("Preview of a reduced copy, %1 × %2").arg(size.width).arg(size.height);
}

void SubMainWindow::startPreviewRun()
{
    if (m_inputImage.empty() || !ui->chb_livePreview->isChecked())
        return;
    if (!m_preview) {
        auto* page = new ImageWidget;
        page->setPreviewSource(m_previewSource, m_previewNote,
                               QSize(m_inputImage.cols, m_inputImage.rows));
        connect(page, &ImageWidget::resultChanged, this, &SubMainWindow::pageStateChanged);
        addPage(page, tr("Preview"));
        m_preview = page;
    }
    m_preview->restartJob(currentJob());
    m_preview->updateZoomControls();
}

void SubMainWindow::run()
{
    on_btn_run_clicked();
}

void SubMainWindow::closeCurrentTab()
{
    const int index = ui->tabs->currentIndex();
    if (index < 0)
        return;
    if (ui->tabs->tabText(index) != kInputTabText) {
        on_tabs_tabCloseRequested(index);
        return;
    }
    // On the input, the document goes, with its frame in the MDI area.
    if (auto* frame = qobject_cast<QMdiSubWindow*>(parentWidget()))
        frame->close();
    else
        close();
}

void SubMainWindow::addPage(ImageWidget* page, const QString& text)
{
    connect(page, &ImageWidget::viewChanged, this, [this, page] {
        if (page == currentPage())
            emit pageStateChanged();
    });
    ui->tabs->addTab(page, text);
    ui->tabs->setCurrentWidget(page);
}

void SubMainWindow::on_btn_run_clicked()
{
    auto* page = new ImageWidget;
    ++m_runCount;
    const QString text = tr("Result%1 - %2")
                             .arg(m_runCount)
                             .arg(m_device == quenza::Device::Cpu ? QStringLiteral("CPU") : QStringLiteral("GPU"));
    connect(page, &ImageWidget::jobEnded, this, &SubMainWindow::pageStateChanged);
    addPage(page, text);
    page->setJob(currentJob());
    page->setComparisonImage(m_inputImage);
    page->startJob();
    page->updateZoomControls();
}

void SubMainWindow::on_tabs_currentChanged(int index)
{
    if (index >= 0 && isVisible()) {
        // Another page may have changed the shared zoom factor meanwhile.
        if (auto* page = qobject_cast<ImageWidget*>(ui->tabs->widget(index))) {
            page->showImage();
            page->updateZoomControls();
        }
    }
    emit pageStateChanged();
}

void SubMainWindow::on_tabs_tabCloseRequested(int index)
{
    if (ui->tabs->tabText(index) == kInputTabText)
        return; // the input stays as long as the document
    QWidget* page = ui->tabs->widget(index);
    if (auto* view = qobject_cast<ImageWidget*>(page))
        view->requestStop();
    ui->tabs->removeTab(index);
    delete page;
    emit pageStateChanged();
}
