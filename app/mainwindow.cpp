// The main window and its tool-bar actions.
#include "app/mainwindow.h"

#include "app/aboutdialog.h"
#include "document/dialogs.h"
#include "document/processorflags.h"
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
#include <QMdiSubWindow>

#include <exception>

namespace {

QString imageFilter()
{
    return QCoreApplication::translate("MainWindow",
                                       "Image Files (*.png *.bmp *.jpg);;All files(*.*)");
}

} // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    // Neither action is on the tool bar; added to the window, their shortcuts
    // work wherever the focus is in it.
    ui->actionRun->setShortcuts({ui->actionRun->shortcut(), QKeySequence(Qt::Key_F5)});
    addAction(ui->actionRun);
    addAction(ui->actionClose_Tab);
    setAcceptDrops(true);

    if (!gpuAvailable) {
        dialogs::warning(this, tr("CUDA Not Found"),
                         tr("Your graphic card does not support CUDA.\n\n"
                            "Cannot run algorithm on GPU."));
    } else if (cufftMissing) {
        dialogs::warning(
            this, tr("DLL Not Found"),
            tr("Your graphic card supports CUDA, but %1 not found.\n\n"
               "Cannot run algorithm on GPU, please install CUDA Toolkit.")
                .arg(QString::fromStdString(quenza::cufftLibraryName())));
        // Documents read the flag when they are built: none will offer the GPU.
        gpuAvailable = false;
    }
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
    connect(document, &SubMainWindow::saveStateChanged, this, &MainWindow::updateSaveAction);
    ui->mdiArea->addSubWindow(window);
    document->show();
    window->showMaximized();
    updateSaveAction();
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

void MainWindow::on_actionSave_Image_triggered()
{
    const QString fileName =
        dialogs::getSaveFileName(this, tr("Save Image"), QDir::currentPath(), imageFilter());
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
    applySaveRule(window);
}

void MainWindow::updateSaveAction()
{
    applySaveRule(ui->mdiArea->currentSubWindow());
}

void MainWindow::applySaveRule(QMdiSubWindow* window)
{
    // Always judged on the active document, so that a run ending in a document in
    // the background cannot enable Save for the one in front.
    const auto* document = window ? qobject_cast<SubMainWindow*>(window->widget()) : nullptr;
    ui->actionSave_Image->setEnabled(document && document->canSaveCurrent());
}
