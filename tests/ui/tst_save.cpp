// Save Image: where the dialog opens and what it proposes, that every format it
// lists is written, and the extension a bare name gets.
#include "app/mainwindow.h"
#include "document/submainwindow.h"
#include "quenza/image_file.h"
#include "uitestsupport.h"
#include "view/imagewidget.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Bound for waits on a run or a live preview to finish.
constexpr int kRunTimeoutMs = 240000; // sanitizer builds are slow

} // namespace

// As in RunsTest, each test function and data row gets a fresh folder and main window, and cleanup
// destroys the window.
class SaveTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dialogProposesTheNameFolderAndFormat_data();
    void dialogProposesTheNameFolderAndFormat();
    void everyListedFormatIsWritten();
    void bareNameGetsTheProposedExtension_data();
    void bareNameGetsTheProposedExtension();
    void savingAReducedPreviewAsks_data();
    void savingAReducedPreviewAsks();

private:
    // Opens `name` (a small PNG whatever its extension says) in the temporary
    // folder, runs it and waits for the result.
    ImageWidget* openAndRun(const QString& name);
    // Triggers Save Image, answering its dialog with `answer` (empty: cancel).
    DialogAnswerer::FileDialog save(const QString& answer);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<MainWindow> m_window;
};

void SaveTest::initTestCase()
{
    initProgramResources();
    // Tests close windows and go on, so closing the last one must not quit the application.
    QApplication::setQuitOnLastWindowClosed(false);
}

void SaveTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_window = cpuOnlyMainWindow();
}

void SaveTest::cleanup()
{
    m_window.reset();
}

ImageWidget* SaveTest::openAndRun(const QString& name)
{
    // Every photo is 64 × 48, the size the saved files are compared against.
    writeTestImage(m_dir->filePath(name), 64, 48);
    SubMainWindow* document = m_window->openImage(m_dir->filePath(name));
    if (!document)
        return nullptr;
    // run is called directly, not through the button, and the page it makes is current right
    // after.
    document->run();
    ImageWidget* page = document->currentPage();
    // qWaitFor processes events while it polls, which the run needs in order to deliver its
    // result. On timeout it returns false, and no page is returned.
    if (!QTest::qWaitFor([page] { return !page->isRunning(); }, kRunTimeoutMs))
        return nullptr;
    // A failed run also gives null, so a caller's QVERIFY catches a failure and a timeout alike.
    return page->hasResult() ? page : nullptr;
}

DialogAnswerer::FileDialog SaveTest::save(const QString& answer)
{
    DialogAnswerer answerer;
    answerer.answerFileDialogsWith(answer);
    m_window->findChild<QAction*>("actionSave_Image")->trigger();
    // A function returning a value cannot use QVERIFY. Anything other than one file dialog and no
    // message box therefore ends the whole program with qFatal.
    if (answerer.fileDialogs().size() != 1 || !answerer.boxes().empty())
        qFatal("Save Image asked %zu file dialogs and %zu boxes", answerer.fileDialogs().size(),
               answerer.boxes().size());
    // The dialog is returned even when cancelled, so callers can read what it proposed.
    return answerer.fileDialogs()[0];
}

void SaveTest::dialogProposesTheNameFolderAndFormat_data()
{
    QTest::addColumn<QString>("photo");
    QTest::addColumn<QString>("proposed");
    QTest::addColumn<QString>("format"); // the filter chosen, up to its parenthesis

    // The proposal keeps the photo's name, puts -smoothed before the last extension, and keeps
    // that extension as written.
    QTest::newRow("png") << "photo.png" << "photo-smoothed.png" << "PNG";
    // The upper-case .JPG stays upper case and picks the JPEG filter.
    QTest::newRow("upper-case JPEG") << "Holiday.JPG" << "Holiday-smoothed.JPG" << "JPEG";
    QTest::newRow("long TIFF extension") << "scan.tiff" << "scan-smoothed.tiff" << "TIFF";
    // Only the last dot starts the extension: a.b.bmp gives a.b-smoothed.bmp.
    QTest::newRow("dots in the name") << "a.b.bmp" << "a.b-smoothed.bmp" << "Windows bitmap";
    // Formats that cannot be written, or no format at all: PNG.
    QTest::newRow("not an image extension") << "picture.dat" << "picture-smoothed.png" << "PNG";
    // With no extension, .png is added and the PNG filter chosen.
    QTest::newRow("no extension") << "snapshot" << "snapshot-smoothed.png" << "PNG";
}

void SaveTest::dialogProposesTheNameFolderAndFormat()
{
    QFETCH(QString, photo);
    QFETCH(QString, proposed);
    QFETCH(QString, format);

    QVERIFY(openAndRun(photo));
    // The current folder is elsewhere: the photo's folder counts.
    QTemporaryDir elsewhere;
    const QString previous = QDir::currentPath();
    const auto restore = qScopeGuard([&previous] { QDir::setCurrent(previous); });
    QVERIFY(QDir::setCurrent(elsewhere.path()));

    const DialogAnswerer::FileDialog dialog = save(QString()); // cancelled
    // The dialog starts in the photo's folder, not the current one.
    QCOMPARE(QFileInfo(dialog.directory).canonicalFilePath(),
             QFileInfo(m_dir->path()).canonicalFilePath());
    QCOMPARE(dialog.selectedFiles.size(), 1);
    QCOMPARE(QFileInfo(dialog.selectedFiles[0]).fileName(), proposed);
    // defaultSuffix equals the proposal's suffix, so a bare name typed into the dialog gets that
    // extension.
    QCOMPARE(dialog.defaultSuffix, QFileInfo(proposed).suffix());
    // The chosen filter starts with the format's name, a space and a parenthesis, for example "PNG
    // (" for photo.png.
    QVERIFY2(dialog.selectedNameFilter.startsWith(format + " ("), qPrintable(dialog.selectedNameFilter));
    QVERIFY(dialog.nameFilters.contains(dialog.selectedNameFilter));
    // Cancelled: nothing written anywhere.
    QVERIFY(!QFile::exists(m_dir->filePath(proposed)));
    // elsewhere must stay empty: cancelling wrote nothing into the current folder either.
    QVERIFY(QDir(elsewhere.path()).isEmpty());
}

void SaveTest::everyListedFormatIsWritten()
{
    ImageWidget* page = openAndRun("photo.png");
    QVERIFY(page);
    const cv::Mat result = page->resultImage();

    // The first filter holds every extension offered; each is tried in turn.
    const QStringList filters = save(QString()).nameFilters;
    // Captures the word after each "*.", for example png from *.png.
    const QRegularExpression glob("\\*\\.(\\w+)");
    QStringList extensions;
    for (auto match = glob.globalMatch(filters.value(0)); match.hasNext();)
        extensions.append(match.next().captured(1));
    for (const char* expected : {"png", "jpg", "jpeg", "tif", "tiff", "bmp"})
        QVERIFY2(extensions.contains(expected), qPrintable(filters.value(0)));
    // Each format also has a filter of its own.
    for (const QString& extension : extensions) {
        // An extension's own filter must hold *.ext followed by a space or ")", so *.tif does not
        // also match *.tiff. Starting at begin() + 1 skips the all-formats filter.
        const auto own = std::count_if(filters.begin() + 1, filters.end(), [&](const QString& f) {
            return f.contains("*." + extension + " ") || f.contains("*." + extension + ")");
        });
        QVERIFY2(own == 1, qPrintable(extension));
    }

    for (const QString& extension : extensions) {
        const QString target = m_dir->filePath("out." + extension);
        // Answering with out.ext saves there. The helper stops the program if any message box
        // appears.
        save(target);
        const quenza::ImageFileRead read =
            quenza::readImageFile(QFile::encodeName(target).toStdString());
        QVERIFY2(read.ok(), qPrintable(extension + ": " + QString::fromStdString(read.problem)));
        // Every format, lossy ones too, keeps the result's 64 × 48 size.
        QCOMPARE(read.image.size(), result.size());
        // The lossless formats give back the very pixels.
        if (QStringList({"png", "bmp", "tif", "tiff", "ppm", "pnm"}).contains(extension))
            QVERIFY2(cv::norm(read.image, result, cv::NORM_INF) == 0.0, qPrintable(extension));
    }
}

void SaveTest::bareNameGetsTheProposedExtension_data()
{
    QTest::addColumn<QString>("photo");
    QTest::addColumn<QString>("written");

    // A bare name gets the extension proposed for the photo: png, bmp, or png for a photo with no
    // extension.
    QTest::newRow("png photo") << "photo.png" << "mine.png";
    QTest::newRow("bitmap photo") << "photo.bmp" << "mine.bmp";
    QTest::newRow("photo of no format") << "photo" << "mine.png";
}

void SaveTest::bareNameGetsTheProposedExtension()
{
    QFETCH(QString, photo);
    QFETCH(QString, written);

    ImageWidget* page = openAndRun(photo);
    QVERIFY(page);
    // The dialog is answered with "mine", and its defaultSuffix makes the written file mine.png or
    // mine.bmp.
    save(m_dir->filePath("mine"));
    // No file without an extension is written.
    QVERIFY(!QFile::exists(m_dir->filePath("mine")));
    const quenza::ImageFileRead read =
        quenza::readImageFile(QFile::encodeName(m_dir->filePath(written)).toStdString());
    QVERIFY2(read.ok(), qPrintable(QString::fromStdString(read.problem)));
    QCOMPARE(cv::norm(read.image, page->resultImage(), cv::NORM_INF), 0.0);
}

void SaveTest::savingAReducedPreviewAsks_data()
{
    QTest::addColumn<QSize>("photoSize");
    QTest::addColumn<bool>("asked");  // a reduced copy: the user is asked first
    QTest::addColumn<bool>("answer"); // and says yes (else: Cancel)

    // 1600 × 1200 is previewed reduced, and the question box is expected to give 1024 × 768.
    QTest::newRow("reduced, saved") << QSize(1600, 1200) << true << true;
    QTest::newRow("reduced, cancelled") << QSize(1600, 1200) << true << false;
    // 1000 × 1000, one megapixel, is previewed at full size, so nothing is asked.
    QTest::newRow("a megapixel, previewed whole") << QSize(1000, 1000) << false << true;
}

void SaveTest::savingAReducedPreviewAsks()
{
    QFETCH(QSize, photoSize);
    QFETCH(bool, asked);
    QFETCH(bool, answer);

    writeTestImage(m_dir->filePath("photo.png"), photoSize.width(), photoSize.height());
    SubMainWindow* document = m_window->openImage(m_dir->filePath("photo.png"));
    QVERIFY(document);
    // Turning on live preview starts a preview run without Run being pressed.
    document->findChild<QCheckBox*>("chb_livePreview")->setChecked(true);
    // Waits until the page in front is a preview and has a result.
    QTRY_VERIFY_WITH_TIMEOUT(document->currentPage()->isPreview()
                                 && document->currentPage()->hasResult(),
                             kRunTimeoutMs);
    const cv::Mat preview = document->currentPage()->resultImage();

    const QString target = m_dir->filePath("preview.png");
    DialogAnswerer answerer;
    // The question box is answered with Save or Cancel, and any file dialog with target.
    answerer.answerBoxesWith(answer ? QMessageBox::Save : QMessageBox::Cancel);
    answerer.answerFileDialogsWith(target);
    m_window->findChild<QAction*>("actionSave_Image")->trigger();

    // When a question is expected, exactly one box is shown; otherwise none.
    QCOMPARE(answerer.boxes().size(), std::size_t(asked ? 1 : 0));
    if (asked) {
        // It says what is reduced to what, and what else there is; Cancel is
        // what Enter does.
        const DialogAnswerer::Box& box = answerer.boxes()[0];
        QCOMPARE(box.icon, QMessageBox::Question);
        // The text must name the preview's size, the photo's size and Run.
        QVERIFY2(box.text.contains("1024 × 768") && box.text.contains("1600 × 1200")
                     && box.text.contains("Run"),
                 qPrintable(box.text));
        QCOMPARE(box.buttons, QMessageBox::Save | QMessageBox::Cancel);
        QVERIFY(box.buttonTexts.contains("Save the Reduced Picture"));
        // Cancel is the default button, the one Enter presses.
        QCOMPARE(box.defaultButton, QMessageBox::Cancel);
    }
    // No name is asked for once the user has declined, and nothing is written.
    QCOMPARE(answerer.fileDialogs().size(), std::size_t(answer ? 1 : 0));
    // The target exists exactly when the user said yes.
    QCOMPARE(QFile::exists(target), answer);
    if (answer) {
        const quenza::ImageFileRead read =
            quenza::readImageFile(QFile::encodeName(target).toStdString());
        QVERIFY(read.ok());
        // The file holds the preview's pixels, the reduced picture, not the full photo.
        QCOMPARE(cv::norm(read.image, preview, cv::NORM_INF), 0.0);
    }
}

// Creates the QApplication and runs every private slot in order, with init and cleanup around each
// test function and data row.
QTEST_MAIN(SaveTest)
#include "tst_save.moc"
