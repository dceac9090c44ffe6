// The main window and its tool-bar actions.
#include "app/mainwindow.h"

#include "app/aboutdialog.h"
#include "document/dialogs.h"
#include "document/gpusupport.h"
#include "document/submainwindow.h"
#include "quenza/devices.h"
#include "quenza/image_file.h"
#include "ui_mainwindow.h"
#include "view/imagewidget.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPointer>
#include <QSettings>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace {

QString imageFilter()
{
    return QCoreApplication::translate("MainWindow",
                                       "Image Files (*.png *.bmp *.jpg);;All files(*.*)");
}

// The formats files are saved in, each with its extensions, in the order the
// Save dialog lists them. Extensions the engine cannot write are left out.
struct FileFormat {
    const char* name;
    std::vector<const char*> extensions;
};
const FileFormat kFileFormats[] = {
    {QT_TRANSLATE_NOOP("MainWindow", "PNG"), {"png"}},
    {QT_TRANSLATE_NOOP("MainWindow", "JPEG"), {"jpg", "jpeg", "jpe"}},
    {QT_TRANSLATE_NOOP("MainWindow", "TIFF"), {"tif", "tiff"}},
    {QT_TRANSLATE_NOOP("MainWindow", "WebP"), {"webp"}},
    {QT_TRANSLATE_NOOP("MainWindow", "Windows bitmap"), {"bmp", "dib"}},
    {QT_TRANSLATE_NOOP("MainWindow", "JPEG 2000"), {"jp2"}},
    {QT_TRANSLATE_NOOP("MainWindow", "Portable anymap"), {"ppm", "pnm", "pgm", "pbm", "pxm", "pam"}},
    {QT_TRANSLATE_NOOP("MainWindow", "Sun raster"), {"ras", "sr"}},
    {QT_TRANSLATE_NOOP("MainWindow", "Radiance HDR"), {"hdr", "pic"}},
    {QT_TRANSLATE_NOOP("MainWindow", "OpenEXR"), {"exr"}},
    {QT_TRANSLATE_NOOP("MainWindow", "Portable float map"), {"pfm"}},
};

QString patterns(const QStringList& extensions)
{
    QStringList globs;
    for (const QString& extension : extensions)
        globs.append(QStringLiteral("*.") + extension);
    return globs.join(QLatin1Char(' '));
}

// What the Save dialog offers: every format the engine writes, all together
// first, then one by one; and which of them names `extension`.
struct SaveFilters {
    QStringList filters;
    QString selected;
};

SaveFilters saveFilters(const QString& extension)
{
    QStringList writable;
    for (const std::string& e : quenza::writableImageExtensions())
        writable.append(QString::fromStdString(e));
    SaveFilters result;
    QStringList listed;
    for (const FileFormat& format : kFileFormats) {
        QStringList extensions;
        for (const char* e : format.extensions) {
            if (writable.contains(QLatin1String(e)))
                extensions.append(QLatin1String(e));
        }
        if (extensions.isEmpty())
            continue;
        listed += extensions;
        const QString filter = QCoreApplication::translate("MainWindow", format.name)
                               + QStringLiteral(" (") + patterns(extensions) + QLatin1Char(')');
        result.filters.append(filter);
        if (extensions.contains(extension.toLower()))
            result.selected = filter;
    }
    // A format the engine writes that the table does not name yet still shows.
    for (const QString& e : writable) {
        if (listed.contains(e))
            continue;
        const QString filter = e.toUpper() + QStringLiteral(" (*.") + e + QLatin1Char(')');
        result.filters.append(filter);
        if (e == extension.toLower())
            result.selected = filter;
    }
    result.filters.prepend(QCoreApplication::translate("MainWindow", "Image files (%1)")
                               .arg(patterns(writable)));
    if (result.selected.isEmpty())
        result.selected = result.filters.first();
    return result;
}

} // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    ui->actionRun->setShortcuts({ui->actionRun->shortcut(), QKeySequence(Qt::Key_F5)});
    // Ctrl+= is Ctrl++ without the shift on most keyboards.
    ui->actionZoom_In->setShortcuts(
        {QKeySequence(Qt::CTRL | Qt::Key_Equal), QKeySequence(Qt::CTRL | Qt::Key_Plus)});
    ui->actionZoom_Out->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Minus)});
    ui->actionNext_Document->setShortcuts(QKeySequence::NextChild);
    ui->actionPrevious_Document->setShortcuts(QKeySequence::PreviousChild);
    // Added to the window too, their shortcuts work wherever the focus is in
    // it, whether or not a menu shows them.
    addActions({ui->actionRun, ui->actionClose_Tab, ui->actionQuit, ui->actionZoom_In,
                ui->actionZoom_Out, ui->actionActual_Size, ui->actionFit, ui->actionCompare,
                ui->actionNext_Document, ui->actionPrevious_Document});
    setAcceptDrops(true);
    updateActions();

    warnIfGpuUnavailable();
}

void MainWindow::warnIfGpuUnavailable()
{
    QString title;
    QString text;
    QString hiddenKey;
    switch (gpuSupport()) {
    case GpuSupport::Available:
        return;
    case GpuSupport::NoDevice:
        title = tr("CUDA Not Found");
        text = tr("Your graphic card does not support CUDA.\n\nCannot run algorithm on GPU.");
        hiddenKey = QStringLiteral("warnings/hideNoCudaDevice");
        break;
    case GpuSupport::NoFftLibrary:
        title = tr("DLL Not Found");
        text = tr("Your graphic card supports CUDA, but %1 not found.\n\n"
                  "Cannot run algorithm on GPU, please install CUDA Toolkit.")
                   .arg(QString::fromStdString(quenza::cufftLibraryName()));
        hiddenKey = QStringLiteral("warnings/hideNoFftLibrary");
        break;
    }
    // Most machines have no such card: the box comes once, unless the user
    // unticks its check box to hear of it at the next start too.
    QSettings settings;
    if (settings.value(hiddenKey, false).toBool())
        return;
    bool dontShowAgain = true;
    dialogs::warning(this, title, text, dontShowAgain);
    settings.setValue(hiddenKey, dontShowAgain);
}

MainWindow::~MainWindow()
{
    stopAllRuns();
    // The documents are destroyed after this body, by QWidget; the MDI area and
    // the documents must not call back into this window while they go.
    ui->mdiArea->disconnect(this);
    for (SubMainWindow* document : findChildren<SubMainWindow*>())
        document->disconnect(this);
    delete ui;
}

void MainWindow::stopAllRuns()
{
    for (ImageWidget* page : findChildren<ImageWidget*>())
        page->requestStop();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Ask every run to stop now, so that the documents, which wait for their
    // runs as they are destroyed, go without delay once the event loop ends.
    stopAllRuns();
    QMainWindow::closeEvent(event);
}

SubMainWindow* MainWindow::activeDocument() const
{
    QMdiSubWindow* window = ui->mdiArea->currentSubWindow();
    return window ? qobject_cast<SubMainWindow*>(window->widget()) : nullptr;
}

SubMainWindow* MainWindow::openImage(const QString& fileName)
{
    auto* window = new QMdiSubWindow;
    auto* document = new SubMainWindow;
    window->setWidget(document);
    if (!document->loadImage(fileName)) {
        delete window; // and with it the document
        return nullptr;
    }
    window->setAttribute(Qt::WA_DeleteOnClose);
    // The frame's own menu closes it with Ctrl+W too, which would make the key
    // ambiguous and do nothing: here it closes a tab, or the document on Input.
    if (QMenu* menu = window->systemMenu()) {
        for (QAction* action : menu->actions()) {
            QList<QKeySequence> keys = action->shortcuts();
            if (keys.removeAll(ui->actionClose_Tab->shortcut()) > 0)
                action->setShortcuts(keys);
        }
    }
    connect(document, &SubMainWindow::pageStateChanged, this,
            qOverload<>(&MainWindow::updateActions));
    ui->mdiArea->addSubWindow(window);
    document->show();
    window->showMaximized();
    updateActions();
    return document;
}

bool MainWindow::saveResult(const QString& fileName)
{
    SubMainWindow* document = activeDocument();
    ImageWidget* page = document ? document->currentPage() : nullptr;
    if (!page || !page->hasResult())
        return false;

    std::string failure;
    try {
        failure = quenza::writeImageAtomically(QFile::encodeName(fileName).toStdString(),
                                                    page->resultImage());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty())
        return true;
    dialogs::warning(this, tr("Save Image"),
                     tr("The image could not be saved as %1:\n%2")
                         .arg(QDir::toNativeSeparators(fileName),
                              QString::fromLocal8Bit(failure.c_str())));
    return false;
}

void MainWindow::on_actionLoad_Image_triggered()
{
    const QString fileName =
        dialogs::getOpenFileName(this, tr("Open Image"), QDir::currentPath(), imageFilter());
    if (fileName.isNull())
        return;
    openImage(fileName);
}

QString MainWindow::proposedSaveName(const SubMainWindow& document)
{
    // The photo's name with "-smoothed", in the photo's own format where that
    // can be written, in its folder.
    const QFileInfo photo(QFile::decodeName(QByteArray::fromStdString(document.fileName())));
    QString extension = photo.suffix();
    const std::vector<std::string> writable = quenza::writableImageExtensions();
    if (std::find(writable.begin(), writable.end(), extension.toLower().toStdString())
        == writable.end())
        extension = QStringLiteral("png");
    const std::string name = quenza::resultFileName(QFile::encodeName(photo.fileName()).toStdString(),
                                                    QFile::encodeName(extension).toStdString(),
                                                    "-smoothed");
    return QDir(photo.absolutePath()).filePath(QFile::decodeName(QByteArray::fromStdString(name)));
}

void MainWindow::on_actionSave_Image_triggered()
{
    SubMainWindow* document = activeDocument();
    if (!document || !document->canSaveCurrent())
        return;
    // A preview of a large photo is a reduced copy: the user hears so before
    // choosing a name, and Run computes the photo itself.
    const ImageWidget* page = document->currentPage();
    if (page->isReducedPreview()) {
        const QSize reduced = page->previewSourceSize();
        const cv::Mat photo = document->inputImage();
        const bool save = dialogs::question(
            this, tr("Save Image"),
            tr("The Preview tab shows a reduced copy of the photo: %1 × %2 pixels instead of "
               "%3 × %4, smoothed with settings chosen for the photo itself.\n\n"
               "Run smooths the whole photo in a tab of its own, which you can then save.")
                .arg(reduced.width())
                .arg(reduced.height())
                .arg(photo.cols)
                .arg(photo.rows),
            tr("Save the Reduced Picture"));
        if (!save)
            return;
    }
    const QString proposed = proposedSaveName(*document);
    const QString extension = QFileInfo(proposed).suffix();
    const SaveFilters filters = saveFilters(extension);
    const QString fileName = dialogs::getSaveFileName(this, tr("Save Image"), proposed,
                                                      filters.filters, filters.selected, extension);
    if (fileName.isNull())
        return;
    saveResult(fileName);
}

void MainWindow::on_actionAbout_triggered()
{
    auto* dialog = new AboutDialog(this);
    dialog->show();
}

void MainWindow::on_actionRun_triggered()
{
    if (SubMainWindow* document = activeDocument())
        document->run();
}

void MainWindow::on_actionClose_Tab_triggered()
{
    if (SubMainWindow* document = activeDocument())
        document->closeCurrentTab();
}

void MainWindow::on_actionQuit_triggered()
{
    close();
}

ImageWidget* MainWindow::activePage() const
{
    SubMainWindow* document = activeDocument();
    return document ? document->currentPage() : nullptr;
}

void MainWindow::on_actionZoom_In_triggered()
{
    if (ImageWidget* page = activePage())
        page->zoomIn();
}

void MainWindow::on_actionZoom_Out_triggered()
{
    if (ImageWidget* page = activePage())
        page->zoomOut();
}

void MainWindow::on_actionActual_Size_triggered()
{
    if (ImageWidget* page = activePage(); page && page->hasPicture())
        page->zoomToActualSize();
}

void MainWindow::on_actionFit_triggered()
{
    if (ImageWidget* page = activePage())
        page->fitToTab();
}

void MainWindow::on_actionCompare_triggered(bool on)
{
    if (ImageWidget* page = activePage())
        page->setComparing(on);
    updateActions();
}

void MainWindow::on_actionTile_triggered()
{
    ui->mdiArea->tileSubWindows();
}

void MainWindow::on_actionCascade_triggered()
{
    ui->mdiArea->cascadeSubWindows();
}

void MainWindow::on_actionNext_Document_triggered()
{
    ui->mdiArea->activateNextSubWindow();
}

void MainWindow::on_actionPrevious_Document_triggered()
{
    ui->mdiArea->activatePreviousSubWindow();
}

void MainWindow::on_menuWindow_aboutToShow()
{
    qDeleteAll(m_documentActions);
    m_documentActions.clear();
    const QList<QMdiSubWindow*> windows = ui->mdiArea->subWindowList();
    if (windows.isEmpty())
        return;
    m_documentActions.append(ui->menuWindow->addSeparator());
    for (int i = 0; i < windows.size(); ++i) {
        QMdiSubWindow* window = windows[i];
        // The first nine get a key of their own in the open menu.
        const QString text = i < 9 ? tr("&%1 %2").arg(i + 1).arg(window->windowTitle())
                                   : tr("%1 %2").arg(i + 1).arg(window->windowTitle());
        QAction* action = ui->menuWindow->addAction(text);
        action->setCheckable(true);
        action->setChecked(window == ui->mdiArea->activeSubWindow());
        connect(action, &QAction::triggered, this, [this, window = QPointer<QMdiSubWindow>(window)] {
            if (window)
                ui->mdiArea->setActiveSubWindow(window);
        });
        m_documentActions.append(action);
    }
}

void MainWindow::openImages(const QStringList& fileNames)
{
    for (const QString& fileName : fileNames)
        openImage(fileName);
}

namespace {

// The local image files among what is being dragged, in order.
QStringList droppedImageFiles(const QMimeData* data)
{
    QStringList files;
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl& url : data->urls()) {
        const QString path = url.toLocalFile();
        if (!path.isEmpty() && quenza::hasImageExtension(QFile::encodeName(path).toStdString()))
            files.append(path);
    }
    return files;
}

} // namespace

void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (!droppedImageFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event)
{
    const QStringList files = droppedImageFiles(event->mimeData());
    if (files.isEmpty())
        return;
    event->acceptProposedAction();
    openImages(files);
}

void MainWindow::on_mdiArea_subWindowActivated(QMdiSubWindow* window)
{
    updateActions(window);
}

void MainWindow::updateActions()
{
    updateActions(ui->mdiArea->currentSubWindow());
}

void MainWindow::updateActions(QMdiSubWindow* window)
{
    // Always judged on the active document, so that a run ending in a document in
    // the background cannot enable Save for the one in front.
    const auto* document = window ? qobject_cast<SubMainWindow*>(window->widget()) : nullptr;
    ui->actionSave_Image->setEnabled(document && document->canSaveCurrent());
    ui->actionClose_Tab->setEnabled(document != nullptr);

    const ImageWidget* page = document ? document->currentPage() : nullptr;
    const bool picture = page && page->hasPicture();
    ui->actionZoom_In->setEnabled(picture && page->canZoomIn());
    ui->actionZoom_Out->setEnabled(picture && page->canZoomOut());
    ui->actionActual_Size->setEnabled(picture);
    ui->actionFit->setEnabled(picture);
    ui->actionCompare->setEnabled(page && page->canCompare());
    ui->actionCompare->setChecked(page && page->isComparing());

    const qsizetype documents = ui->mdiArea->subWindowList().size();
    ui->actionTile->setEnabled(documents > 0);
    ui->actionCascade->setEnabled(documents > 0);
    ui->actionNext_Document->setEnabled(documents > 1);
    ui->actionPrevious_Document->setEnabled(documents > 1);
}
