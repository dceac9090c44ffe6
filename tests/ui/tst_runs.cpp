// Runs as the user sees them: from Run to the finished picture and Save, the Save
// action across tabs, documents and runs, failing runs, saving that fails, and
// closing tabs and windows while runs are in progress.
#include "app/mainwindow.h"
#include "document/submainwindow.h"
#include "quenza/image_file.h"
#include "quenza/job.h"
#include "engine/common/image_formats.h"
#include "uitestsupport.h"
#include "view/imagewidget.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#include <memory>

namespace {

// Every wait for a run to end uses this bound. QTRY_VERIFY_WITH_TIMEOUT polls until its condition
// holds, so a fast run never waits the full 240 s.
constexpr int kRunTimeoutMs = 240000; // sanitizer builds are slow

// Looks the tab widget up by object name. Callers use the result directly, so every document must
// have a child named "tabs".
QTabWidget* tabsOf(SubMainWindow* document)
{
    return document->findChild<QTabWidget*>("tabs");
}

// Presses Run and returns the new result page.
ImageWidget* run(SubMainWindow* document)
{
    // The click adds the result page and makes it current before the next line reads it.
    // qobject_cast gives null if the current page is not an ImageWidget, such as the Input tab.
    QTest::mouseClick(document->findChild<QPushButton*>("btn_run"), Qt::LeftButton);
    return qobject_cast<ImageWidget*>(tabsOf(document)->currentWidget());
}

// Makes the document's runs long: κ 1.05 means hundreds of iterations.
void makeRunsSlow(SubMainWindow* document)
{
    // Index 0 of cmb_beta is the κ that closingRunningTabStopsItsRun sees in the caption "λ =
    // 0.020, κ = 1.050".
    document->findChild<QComboBox*>("cmb_beta")->setCurrentIndex(0);
}

// Lists hidden entries too, leaves out . and .., and sorts by name. Two listings are therefore
// equal only if the same names are present, which shows a save left no extra or temporary file
// behind.
QStringList entries(const QString& path)
{
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                QDir::Name);
}

} // namespace

// init gives each test function, and each data row, a fresh temporary folder and main window, and
// cleanup destroys the window. No document, tab or run carries over from one test to the next.
class RunsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void runShowsPictureAndSaves_data();
    void runShowsPictureAndSaves();
    void photoAboveFourMegapixelsOpensRunsAndSaves();
    void saveRuleFollowsTabsAndRuns();
    void runEndingInBackgroundDocumentLeavesSaveAlone();
    void failingRunShowsErrorAndProgramGoesOn();
    void fileChangedSinceLoadingFailsTheRun_data();
    void fileChangedSinceLoadingFailsTheRun();
    void failedSaveIsReportedAndKeepsFiles_data();
    void failedSaveIsReportedAndKeepsFiles();
    void toolBarActionsGoThroughTheFileDialogs();
    void fileDialogsStartInTheRightFolder_data();
    void fileDialogsStartInTheRightFolder();
    void closingRunningTabStopsItsRun();
    void closingMainWindowWithRunsInProgress();

private:
    // Writes a test image of the given size into this test's folder and opens it. It returns
    // whatever openImage returns, which callers check before use.
    SubMainWindow* open(const QString& name, int width, int height);

    // Replaced in each init. A QTemporaryDir removes its folder and contents when it is destroyed,
    // so every test starts from an empty folder.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Owned here so that cleanup, and closingMainWindowWithRunsInProgress, can destroy it, and
    // every document and page inside it with it.
    std::unique_ptr<MainWindow> m_window;
    // The Save Image action, looked up once per test. Most checks read whether it is enabled for
    // the tab in front.
    QAction* m_save = nullptr;
};

void RunsTest::initTestCase()
{
    initProgramResources();
    // Tests close documents and the main window and then go on, so closing the last window must
    // not quit the application.
    QApplication::setQuitOnLastWindowClosed(false);
}

void RunsTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_window = cpuOnlyMainWindow();
    // The action is found by object name. QVERIFY in init fails the test before its body runs if
    // the action is missing.
    m_save = m_window->findChild<QAction*>("actionSave_Image");
    QVERIFY(m_save);
}

void RunsTest::cleanup()
{
    // Destroying the window here keeps a run from one test from reporting into the next.
    m_window.reset();
}

SubMainWindow* RunsTest::open(const QString& name, int width, int height)
{
    const QString path = m_dir->filePath(name);
    writeTestImage(path, width, height);
    return m_window->openImage(path);
}

void RunsTest::runShowsPictureAndSaves_data()
{
    QTest::addColumn<bool>("bilateral");
    QTest::addColumn<QString>("caption");

    // Each caption is a piece that must appear in the parameter label's rich text. It ends at
    // "Running time ", because the time after it varies and is only checked to end in s.
    QTest::newRow("solver alone") << false << "λ = 0.020, κ = 2.000<br />Running time ";
    // With the pre-filter, the label names both steps: the filter's σ values as styled HTML spans,
    // then the smoothing parameters.
    QTest::newRow("with the pre-filter")
        << true << "= 4.00, <span style='font-size:12pt;'>σ</span>"
                   "<span style='font-size:14pt;vertical-align:sub;'>r</span> = 0.10 ) "
                   "+ Quenza Smoothing ( λ = 0.020, κ = 2.000 )<br />Running time ";
}

void RunsTest::runShowsPictureAndSaves()
{
    QFETCH(bool, bilateral);
    QFETCH(QString, caption);

    SubMainWindow* document = open("photo.png", 64, 64);
    QVERIFY(document);
    if (bilateral)
        QTest::mouseClick(document->findChild<QCheckBox*>("chb_bilateral"), Qt::LeftButton);
    ImageWidget* page = run(document);
    QVERIFY(page);
    auto* bar = page->findChild<QProgressBar*>("pgb_progress");
    auto* picture = page->findChild<QLabel*>("lbl_img");
    auto* parameters = page->findChild<QLabel*>("lbl_param");
    // Right after Run, the page is running, its bar is visible and Save is off, because a running
    // page has no result.
    QVERIFY(page->isRunning());
    QVERIFY(!bar->isHidden());
    QVERIFY(!m_save->isEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(!page->isRunning(), kRunTimeoutMs);
    QVERIFY(page->hasResult());
    QVERIFY(bar->isHidden());
    // After a successful run the bar is hidden again and left at 1000, its value for a finished
    // run.
    QCOMPARE(bar->value(), 1000);
    // If the caption is missing, QVERIFY2 prints the whole label.
    QVERIFY2(parameters->text().contains(caption), qPrintable(parameters->text()));
    QVERIFY(parameters->text().endsWith("s"));
    QVERIFY(m_save->isEnabled());

    // The picture shown is the result, red shown as red: the view reorders
    // B, G, R for display.
    const cv::Mat result = page->resultImage();
    // The result keeps the input's 64 × 64 size and is 8-bit, three-channel, in OpenCV's B, G, R
    // order.
    QCOMPARE(result.type(), CV_8UC3);
    QCOMPARE(result.size(), cv::Size(64, 64));
    // grab renders the label as it appears on screen, so these are the displayed pixels, not the
    // stored matrix.
    const QImage shown = picture->grab().toImage();
    QCOMPARE(shown.size(), QSize(64, 64));
    // Each sampled pixel must equal the result with its channels reversed. A view that did not
    // reorder them would show red and blue swapped.
    for (const QPoint& p : {QPoint(5, 5), QPoint(58, 40)}) {
        const cv::Vec3b bgr = result.at<cv::Vec3b>(p.y(), p.x());
        QCOMPARE(shown.pixelColor(p), QColor(bgr[2], bgr[1], bgr[0]));
    }
    // It is what the engine computes for the same job.
    const SmoothingJob& job = page->job();
    // The same file and parameters are run through the engine directly.
    quenza::SmoothingRequest request;
    request.inputFile = job.fileName;
    request.parameters = job.parameters;
    const cv::Mat expected = quenza::runJob(request).eightBit;
    // NORM_INF is the largest difference in any channel of any pixel, so up to one level of
    // difference is accepted.
    QVERIFY(cv::norm(result, expected, cv::NORM_INF) <= 1.0);

    // Save writes that picture; B, G, R in means the file has the right colours.
    const QString target = m_dir->filePath("saved.png");
    // saveResult writes the front page's result to the given path and reports whether it
    // succeeded.
    QVERIFY(m_window->saveResult(target));
    // encodeName turns the path into the local 8-bit file-name encoding that OpenCV takes.
    // IMREAD_COLOR loads the file as B, G, R, matching the result.
    const cv::Mat saved = cv::imread(QFile::encodeName(target).toStdString(), cv::IMREAD_COLOR);
    QCOMPARE(saved.size(), result.size());
    // The difference is zero because PNG is lossless.
    QCOMPARE(cv::norm(saved, result, cv::NORM_INF), 0.0);
    // Saving again replaces the file whole.
    QVERIFY(m_window->saveResult(target));
    // Only the input and the saved file remain, so neither save left a temporary or backup file
    // beside the target.
    QCOMPARE(entries(m_dir->path()), QStringList({"photo.png", "saved.png"}));
}

void RunsTest::photoAboveFourMegapixelsOpensRunsAndSaves()
{
    // 4.32 megapixels: above what the program once refused, far below the limit.
    SubMainWindow* document = open("large.png", 2400, 1800);
    QVERIFY(document);
    ImageWidget* page = run(document);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isRunning(), kRunTimeoutMs);
    // If the run failed, the picture label holds the error text, which QVERIFY2 prints.
    QVERIFY2(page->hasResult(), qPrintable(page->findChild<QLabel*>("lbl_img")->text()));
    QCOMPARE(page->resultImage().size(), cv::Size(2400, 1800));

    // The file saved is the very file the engine writes for the same photo and
    // settings, as quenza-smooth does.
    quenza::SmoothingRequest request;
    request.inputFile = document->fileName();
    // With outputFile set, runJob writes the file itself, and ok reports whether that worked.
    request.outputFile = QFile::encodeName(m_dir->filePath("engine.png")).toStdString();
    request.parameters = page->job().parameters;
    QVERIFY(quenza::runJob(request).ok());
    QVERIFY(m_window->saveResult(m_dir->filePath("desktop.png")));
    QFile engine(m_dir->filePath("engine.png"));
    QFile desktop(m_dir->filePath("desktop.png"));
    QVERIFY(engine.open(QIODevice::ReadOnly) && desktop.open(QIODevice::ReadOnly));
    const QByteArray expected = engine.readAll();
    QVERIFY(!expected.isEmpty());
    // The check is byte for byte: the desktop save must encode the same pixels with the same PNG
    // settings as the engine.
    QVERIFY(desktop.readAll() == expected);
}

void RunsTest::saveRuleFollowsTabsAndRuns()
{
    QVERIFY(!m_save->isEnabled()); // no document

    SubMainWindow* document = open("rule.png", 256, 256);
    QVERIFY(document);
    QVERIFY(!m_save->isEnabled()); // "Input" alone

    // Save is enabled exactly when the tab in front holds a finished result.
    ImageWidget* first = run(document);
    QTRY_VERIFY_WITH_TIMEOUT(first->hasResult(), kRunTimeoutMs);
    QVERIFY(m_save->isEnabled());
    ImageWidget* second = run(document);
    QVERIFY(!m_save->isEnabled()); // running
    QTRY_VERIFY_WITH_TIMEOUT(second->hasResult(), kRunTimeoutMs);
    QVERIFY(m_save->isEnabled());

    QTabWidget* tabs = tabsOf(document);
    // Index 0 is still the Input tab here. Switching to it turns Save off, and switching back to a
    // finished page turns it on.
    tabs->setCurrentIndex(0);
    QVERIFY(!m_save->isEnabled());
    tabs->setCurrentWidget(first);
    QVERIFY(m_save->isEnabled());

    // The third run is slow, so it is still running while the tabs are switched.
    makeRunsSlow(document);
    ImageWidget* running = run(document);
    QVERIFY(running->isRunning());
    QVERIFY(!m_save->isEnabled());
    tabs->setCurrentWidget(second);
    QVERIFY(m_save->isEnabled());
    tabs->setCurrentWidget(running);
    QVERIFY(!m_save->isEnabled());

    // "Input" is known by its text wherever it is dragged.
    tabs->tabBar()->moveTab(0, 3);
    // Moving Input from index 0 to 3 shifts the three result tabs down by one.
    QCOMPARE(tabs->tabText(3), QString("Input"));
    tabs->setCurrentIndex(3);
    QVERIFY(!m_save->isEnabled());

    // Closing the current tab hands over to its neighbour, and Save follows:
    // tabs are now Result1, Result2, Result3 (running), Input.
    tabs->setCurrentWidget(first);
    QVERIFY(m_save->isEnabled());
    // Emitting tabCloseRequested runs the close handler for that index directly. Once first is
    // closed, the tab to its right, second, becomes current.
    QMetaObject::invokeMethod(tabs, "tabCloseRequested", Q_ARG(int, tabs->currentIndex()));
    QCOMPARE(tabs->currentWidget(), second);
    QVERIFY(m_save->isEnabled());
    // Closing second hands over to the running tab, so Save turns off again.
    QMetaObject::invokeMethod(tabs, "tabCloseRequested", Q_ARG(int, tabs->currentIndex()));
    QCOMPARE(tabs->currentWidget(), running);
    QVERIFY(!m_save->isEnabled());

    // Closing the last document leaves nothing to save.
    auto* area = m_window->findChild<QMdiArea*>("mdiArea");
    area->closeAllSubWindows();
    // QTRY_COMPARE allows the sub-windows to go away while events are processed, not at once.
    QTRY_COMPARE(area->subWindowList().size(), 0);
    QVERIFY(!m_save->isEnabled());
}

void RunsTest::runEndingInBackgroundDocumentLeavesSaveAlone()
{
    SubMainWindow* front = open("front.png", 32, 32);
    SubMainWindow* back = open("back.png", 256, 256);
    auto* area = m_window->findChild<QMdiArea*>("mdiArea");
    // The run starts in back, then front is activated. Save follows only the active document.
    ImageWidget* page = run(back);
    // Each document's parent widget is its QMdiSubWindow, which is what setActiveSubWindow takes.
    area->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(front->parentWidget()));
    QTRY_VERIFY(area->currentSubWindow() && area->currentSubWindow()->widget() == front);
    QVERIFY(!m_save->isEnabled());
    // back finishing its run must not enable Save while front is active.
    QTRY_VERIFY_WITH_TIMEOUT(page->hasResult(), kRunTimeoutMs);
    QVERIFY(!m_save->isEnabled()); // the front document shows its input
    area->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(back->parentWidget()));
    // With back in front again, its finished result is current, so Save turns on.
    QTRY_VERIFY(m_save->isEnabled());
}

void RunsTest::failingRunShowsErrorAndProgramGoesOn()
{
    const QString path = m_dir->filePath("vanishing.png");
    writeTestImage(path, 32, 32);
    SubMainWindow* document = m_window->openImage(path);
    QVERIFY(document);
    QVERIFY(QFile::remove(path)); // gone between loading and running

    ImageWidget* page = run(document);
    // A failed run still ends: isRunning turns false, hasFailed turns true, there is no result,
    // and the bar is hidden.
    QTRY_VERIFY_WITH_TIMEOUT(!page->isRunning(), kRunTimeoutMs);
    QVERIFY(page->hasFailed());
    QVERIFY(!page->hasResult());
    QVERIFY(page->findChild<QProgressBar*>("pgb_progress")->isHidden());
    const QString shown = page->findChild<QLabel*>("lbl_img")->text();
    // The error text must contain "failed" and the file's name.
    QVERIFY2(shown.contains("failed") && shown.contains("vanishing.png"), qPrintable(shown));
    QVERIFY(!m_save->isEnabled());
    // With no result in front, saveResult returns false and creates no file.
    QVERIFY(!m_window->saveResult(m_dir->filePath("nothing.png")));
    QVERIFY(!QFile::exists(m_dir->filePath("nothing.png")));

    // Put the file back: the next run works.
    writeTestImage(path, 32, 32);
    ImageWidget* again = run(document);
    QTRY_VERIFY_WITH_TIMEOUT(again->hasResult(), kRunTimeoutMs);
    QVERIFY(m_save->isEnabled());
    // The failed page stays among the tabs. Making it current turns Save off, since Save follows
    // the tab in front.
    tabsOf(document)->setCurrentWidget(page);
    QVERIFY(!m_save->isEnabled());
}

void RunsTest::fileChangedSinceLoadingFailsTheRun_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    // mentions is a piece the error text must contain: for the first row, the size read from the
    // header; for the second, the changed-since-loading message.
    QTest::addColumn<QString>("mentions");

    // Over the program's limit: refused from the header, before any decoding.
    QTest::newRow("now too large") << 12000 << 9000 << "12000 × 9000 pixels";
    // Within it, but not the picture the Input tab shows.
    QTest::newRow("now another size") << 48 << 40 << "has changed since it was loaded";
}

void RunsTest::fileChangedSinceLoadingFailsTheRun()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, mentions);

    const QString path = m_dir->filePath("changing.png");
    writeTestImage(path, 32, 32);
    SubMainWindow* document = m_window->openImage(path);
    QVERIFY(document);
    // Replaced between loading and running.
    if (std::int64_t(width) * height > quenza::kDefaultMaxPixels)
        writePngClaiming(path, width, height);
    else
        writeTestImage(path, width, height);

    // When width × height exceeds kDefaultMaxPixels, as the 12000 × 9000 = 108 000 000 row is
    // meant to, only a PNG claiming that size was written. Otherwise a real 48 × 40 image replaced
    // the 32 × 32 one that was loaded.
    ImageWidget* page = run(document);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isRunning(), kRunTimeoutMs);
    QVERIFY(page->hasFailed());
    QVERIFY(!page->hasResult());
    const QString shown = page->findChild<QLabel*>("lbl_img")->text();
    // Either way the run fails with a message instead of a result, and Save stays off.
    QVERIFY2(shown.contains("failed") && shown.contains(mentions), qPrintable(shown));
    QVERIFY(!m_save->isEnabled());
}

void RunsTest::failedSaveIsReportedAndKeepsFiles_data()
{
    QTest::addColumn<QString>("target");
    // existing says whether a file is first put at the target, so the test can check that a failed
    // save leaves its content as it was.
    QTest::addColumn<bool>("existing");

    // Called directly, saveResult refuses a name whose extension it cannot write, and a name with
    // no extension.
    QTest::newRow("unknown extension") << "result.xyz" << true;
    QTest::newRow("no extension") << "result" << true;
    QTest::newRow("missing folder") << "no-such-folder/result.png" << false;
    // The test makes a folder named folder.png, so the target is a directory.
    QTest::newRow("a folder in the way") << "folder.png" << false;
}

void RunsTest::failedSaveIsReportedAndKeepsFiles()
{
    QFETCH(QString, target);
    QFETCH(bool, existing);

    SubMainWindow* document = open("photo.png", 32, 32);
    ImageWidget* page = run(document);
    QTRY_VERIFY_WITH_TIMEOUT(page->hasResult(), kRunTimeoutMs);

    const QString path = m_dir->filePath(target);
    const QByteArray before = "the old content";
    if (existing) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(before);
    }
    if (target == "folder.png")
        QVERIFY(QDir(m_dir->path()).mkdir(target));
    // The listing is taken after any old file or folder is made, so the later comparison shows
    // only what saveResult added or removed.
    const QStringList entriesBefore = entries(m_dir->path());

    // The answerer records each message box shown while it exists. Exactly one warning is
    // expected.
    DialogAnswerer answerer;
    QVERIFY(!m_window->saveResult(path));
    QCOMPARE(answerer.boxes().size(), std::size_t(1));
    const DialogAnswerer::Box& box = answerer.boxes()[0];
    QCOMPARE(box.title, QString("Save Image"));
    // The path appears in native separators, for example backslashes on Windows.
    QVERIFY(box.text.contains(QDir::toNativeSeparators(path)));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.parent, m_window.get());
    // Nothing half-written, nothing left behind, the old file untouched.
    QCOMPARE(entries(m_dir->path()), entriesBefore);
    if (existing) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    }
    // The program goes on: a good name still works.
    QVERIFY(m_window->saveResult(m_dir->filePath("fine.png")));
}

void RunsTest::toolBarActionsGoThroughTheFileDialogs()
{
    auto* area = m_window->findChild<QMdiArea*>("mdiArea");
    auto* load = m_window->findChild<QAction*>("actionLoad_Image");
    const QString photo = m_dir->filePath("dialog.png");
    writeTestImage(photo, 24, 24);

    {
        // With no answer set, the answerer cancels each file dialog: nothing opens and no box
        // appears.
        DialogAnswerer answerer; // cancels
        load->trigger();
        QCOMPARE(answerer.fileDialogs().size(), std::size_t(1));
        QCOMPARE(area->subWindowList().size(), 0);
        QVERIFY(answerer.boxes().empty());
    }
    {
        DialogAnswerer answerer;
        // Answered with photo, Load opens one document, maximized and titled with the full path.
        answerer.answerFileDialogsWith(photo);
        load->trigger();
        QCOMPARE(answerer.fileDialogs().size(), std::size_t(1));
        QVERIFY(answerer.boxes().empty());
        QCOMPARE(area->subWindowList().size(), 1);
        QVERIFY(area->subWindowList()[0]->isMaximized());
        QCOMPARE(area->subWindowList()[0]->windowTitle(), photo);
    }
    // The only document is the widget of the only sub-window.
    auto* document = qobject_cast<SubMainWindow*>(area->subWindowList()[0]->widget());
    ImageWidget* page = run(document);
    QTRY_VERIFY_WITH_TIMEOUT(page->hasResult(), kRunTimeoutMs);
    QVERIFY(m_save->isEnabled());

    // The name given in the dialog decides the format, here BMP.
    const QString target = m_dir->filePath("from-dialog.bmp");
    {
        DialogAnswerer answerer; // cancels: nothing is written
        m_save->trigger();
        QCOMPARE(answerer.fileDialogs().size(), std::size_t(1));
        QVERIFY(!QFile::exists(target));
        QVERIFY(answerer.boxes().empty());
    }
    {
        DialogAnswerer answerer;
        answerer.answerFileDialogsWith(target);
        m_save->trigger();
        QCOMPARE(answerer.fileDialogs().size(), std::size_t(1));
        QVERIFY(answerer.boxes().empty());
    }
    const cv::Mat saved = cv::imread(QFile::encodeName(target).toStdString(), cv::IMREAD_COLOR);
    QCOMPARE(saved.size(), cv::Size(24, 24));
    // BMP is lossless, so the file holds the result exactly, at the photo's 24 × 24.
    QCOMPARE(cv::norm(saved, page->resultImage(), cv::NORM_INF), 0.0);
}

void RunsTest::fileDialogsStartInTheRightFolder_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QFileDialog::AcceptMode>("acceptMode");
    QTest::addColumn<QFileDialog::FileMode>("fileMode");
    QTest::addColumn<bool>("inPhotoFolder"); // else in the current folder

    // Open starts in the current folder with its own two filters. Save starts in the photo's
    // folder with the all-formats filter first.
    QTest::newRow("open") << "actionLoad_Image" << "Open Image" << QFileDialog::AcceptOpen
                          << QFileDialog::ExistingFile << false;
    QTest::newRow("save") << "actionSave_Image" << "Save Image" << QFileDialog::AcceptSave
                          << QFileDialog::AnyFile << true;
}

void RunsTest::fileDialogsStartInTheRightFolder()
{
    QFETCH(QString, action);
    QFETCH(QString, caption);
    QFETCH(QFileDialog::AcceptMode, acceptMode);
    QFETCH(QFileDialog::FileMode, fileMode);
    QFETCH(bool, inPhotoFolder);

    // A result in front, so that Save is enabled.
    SubMainWindow* document = open("photo.png", 24, 24);
    QVERIFY(document);
    ImageWidget* page = run(document);
    QTRY_VERIFY_WITH_TIMEOUT(page->hasResult(), kRunTimeoutMs);
    QVERIFY(m_save->isEnabled());

    // Whatever the current folder is when the action is triggered, Open starts
    // there; Save starts in the photo's folder.
    const QString folder = m_dir->filePath("start here");
    // The start folder's name has a space in it, and the test makes it the current folder.
    QVERIFY(QDir(m_dir->path()).mkdir("start here"));
    const QString previous = QDir::currentPath();
    // qScopeGuard restores the previous current folder when the function returns, including when a
    // QVERIFY returns early. Later tests then do not run from inside a removed temporary folder.
    const auto restore = qScopeGuard([&previous] { QDir::setCurrent(previous); });
    QVERIFY(QDir::setCurrent(folder));
    const QStringList before = entries(m_dir->path());

    DialogAnswerer answerer; // cancels
    m_window->findChild<QAction*>(action)->trigger();

    // One dialog, and a QFileDialog: the answerer records no other kind here.
    QCOMPARE(answerer.fileDialogs().size(), std::size_t(1));
    const DialogAnswerer::FileDialog& dialog = answerer.fileDialogs()[0];
    QCOMPARE(dialog.caption, caption);
    // canonicalFilePath resolves links and . or .. parts, so one folder reached by two paths
    // compares equal.
    QCOMPARE(QFileInfo(dialog.directory).canonicalFilePath(),
             QFileInfo(inPhotoFolder ? m_dir->path() : folder).canonicalFilePath());
    if (inPhotoFolder) {
        // Every format written, TIFF and the long JPEG name among them.
        const QString all = dialog.nameFilters.value(0);
        for (const char* glob : {"*.png", "*.jpg", "*.jpeg", "*.tif", "*.tiff", "*.bmp"})
            QVERIFY2(all.startsWith("Image files (") && all.contains(glob), qPrintable(all));
    } else {
        // Open offers exactly these two filters, in this order.
        QCOMPARE(dialog.nameFilters,
                 QStringList({"Image Files (*.png *.bmp *.jpg)", "All files(*.*)"}));
    }
    QCOMPARE(dialog.acceptMode, acceptMode);
    QCOMPARE(dialog.fileMode, fileMode);
    QCOMPARE(dialog.parent, m_window.get());

    // Cancelled: nothing opened, nothing written, nothing to report.
    QVERIFY(answerer.boxes().empty());
    // Still one document, and still the active one. The temporary folder is unchanged and the
    // start folder empty, so the cancelled dialog wrote nothing in either.
    QCOMPARE(m_window->findChild<QMdiArea*>("mdiArea")->subWindowList().size(), 1);
    QCOMPARE(m_window->activeDocument(), document);
    QCOMPARE(entries(m_dir->path()), before);
    QVERIFY(entries(folder).isEmpty());
}

void RunsTest::closingRunningTabStopsItsRun()
{
    // 512 × 512 with κ 1.05 keeps the run going long enough to close it while it runs.
    SubMainWindow* document = open("slow.png", 512, 512);
    makeRunsSlow(document);
    // QPointer becomes null when the page is deleted. The test uses that to show the closed tab's
    // page is destroyed, not just removed.
    QPointer<ImageWidget> page = run(document);
    QVERIFY(page->isRunning());
    // While it runs: the parameters without a time, "Generating...", and a bar
    // that the 100 ms poll moves as the engine reports.
    QCOMPARE(page->findChild<QLabel*>("lbl_param")->text(), QString("λ = 0.020, κ = 1.050"));
    QCOMPARE(page->findChild<QLabel*>("lbl_img")->text(), QString("Generating..."));
    auto* bar = page->findChild<QProgressBar*>("pgb_progress");
    // Waits for at least one progress report. A value below 1000 means the run has not finished.
    QTRY_VERIFY_WITH_TIMEOUT(bar->value() > 0, kRunTimeoutMs);
    QVERIFY(bar->value() < 1000);
    QVERIFY(page->isRunning());
    QTabWidget* tabs = tabsOf(document);
    QMetaObject::invokeMethod(tabs, "tabCloseRequested", Q_ARG(int, tabs->indexOf(page)));
    // The page is already null right after the call, with no event processing in between.
    QVERIFY(page.isNull());
    // Only Input is left, and it becomes current.
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->tabText(tabs->currentIndex()), QString("Input"));
    QVERIFY(!m_save->isEnabled());

    // Closing a whole document with a run in progress.
    ImageWidget* other = run(document);
    QVERIFY(other->isRunning());
    // A QPointer on the sub-window shows when it is deleted, which QTRY_VERIFY waits for after
    // close.
    QPointer<QMdiSubWindow> window = qobject_cast<QMdiSubWindow*>(document->parentWidget());
    window->close();
    QTRY_VERIFY(window.isNull());
    QVERIFY(!m_save->isEnabled());
}

void RunsTest::closingMainWindowWithRunsInProgress()
{
    SubMainWindow* first = open("one.png", 512, 512);
    SubMainWindow* second = open("two.png", 512, 512);
    makeRunsSlow(first);
    makeRunsSlow(second);
    // first runs with the pre-filter, so both kinds of run are in progress when the window closes.
    QTest::mouseClick(first->findChild<QCheckBox*>("chb_bilateral"), Qt::LeftButton);
    // Two runs in one document and one in the other, each tracked by a QPointer.
    QList<QPointer<ImageWidget>> pages = {run(first), run(first), run(second)};
    for (const auto& page : pages)
        QVERIFY(page->isRunning());

    // close returns true: the main window accepts closing while runs are in progress.
    QVERIFY(m_window->close());
    m_window.reset(); // what main() does once the event loop has ended
    // Every page, running or not, is destroyed with the window.
    for (const auto& page : pages)
        QVERIFY(page.isNull());
}

// Creates the QApplication and runs the private slots in order, calling init before and cleanup
// after each test function and each data row.
QTEST_MAIN(RunsTest)
#include "tst_runs.moc"
