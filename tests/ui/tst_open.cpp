// Photos from anywhere: named on the command line, dropped from a file manager,
// and the keys that run and close tabs.
#include "app/mainwindow.h"
#include "document/submainwindow.h"
#include "uitestsupport.h"
#include "view/imagewidget.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMimeData>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

namespace {

// Gathers the title of every sub-window in the "mdiArea" child; the tests compare these titles
// with full file paths.
QStringList documentTitles(MainWindow& window)
{
    QStringList titles;
    for (QMdiSubWindow* sub : window.findChild<QMdiArea*>("mdiArea")->subWindowList())
        titles.append(sub->windowTitle());
    // Sorted so a comparison does not depend on the order the documents were opened in.
    titles.sort();
    return titles;
}

} // namespace

class OpenTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void photosFromTheCommandLineOpenLikeLoadImage();
    void droppedFiles_data();
    void droppedFiles();
    void keysRunAndCloseTabs();

private:
    QString photo(const QString& name, int width = 40, int height = 30);

    // Replaced in init, so each test function and each data row gets an empty folder.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Made in init and destroyed in cleanup, so every test starts with no open documents.
    std::unique_ptr<MainWindow> m_window;
};

void OpenTest::initTestCase()
{
    initProgramResources();
    // Destroying the main window in cleanup must not end the application before the next test.
    QApplication::setQuitOnLastWindowClosed(false);
}

void OpenTest::init()
{
    // Without a new folder, files written by one droppedFiles row would still be there for the
    // next.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_window = cpuOnlyMainWindow();
}

void OpenTest::cleanup()
{
    m_window.reset();
}

// Writes a test image of the given size into the temporary folder and returns its full path; the
// default is 40 × 30.
QString OpenTest::photo(const QString& name, int width, int height)
{
    const QString path = m_dir->filePath(name);
    writeTestImage(path, width, height);
    return path;
}

void OpenTest::photosFromTheCommandLineOpenLikeLoadImage()
{
    const QString good = photo("good.png");
    const QString missing = m_dir->filePath("missing.png");
    // Gets a file claiming 12000 × 9000 pixels, which is expected to draw the too-large box rather
    // than open.
    const QString oversized = writePngClaiming(m_dir->filePath("oversized.png"), 12000, 9000);
    const QString other = photo("other.png");

    DialogAnswerer answerer;
    // The list order decides the results: the error boxes come in this order (missing, then
    // oversized), and other, the last good file, ends up in front.
    m_window->openImages({good, missing, oversized, other});

    // The good ones open, the last one in front, maximised; each bad one gets
    // Load Image's box, which says which file it is about.
    QCOMPARE(documentTitles(*m_window), QStringList({good, other}));
    QMdiSubWindow* front = m_window->findChild<QMdiArea*>("mdiArea")->currentSubWindow();
    QVERIFY(front);
    QCOMPARE(front->windowTitle(), other);
    QVERIFY(front->isMaximized());
    // One box for each bad file and none for the good ones.
    QCOMPARE(answerer.boxes().size(), std::size_t(2));
    QCOMPARE(answerer.boxes()[0].title, QString("Error"));
    QVERIFY(answerer.boxes()[0].text.startsWith("Error while opening image file."));
    QVERIFY(answerer.boxes()[0].text.contains(QDir::toNativeSeparators(missing)));
    QCOMPARE(answerer.boxes()[1].title, QString("Insufficient memory"));
    QVERIFY(answerer.boxes()[1].text.startsWith("Sorry, the image is too large."));
    QVERIFY(answerer.boxes()[1].text.contains(QDir::toNativeSeparators(oversized)));
}

void OpenTest::droppedFiles_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("opened");

    // Each row gives the names dropped together and, of those, the ones expected to open as
    // documents.
    QTest::newRow("two photos") << QStringList({"a.png", "b.jpg"}) << QStringList({"a.png", "b.jpg"});
    QTest::newRow("a text file") << QStringList({"notes.txt"}) << QStringList();
    QTest::newRow("a photo and a text file")
        << QStringList({"notes.txt", "c.png"}) << QStringList({"c.png"});
}

void OpenTest::droppedFiles()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, opened);

    QList<QUrl> urls;
    for (const QString& name : names) {
        const QString path = m_dir->filePath(name);
        // A .txt name gets plain bytes, so it is not an image.
        if (name.endsWith(".txt")) {
            QFile text(path);
            QVERIFY(text.open(QIODevice::WriteOnly));
            text.write("not a photo");
        } else {
            writeTestImage(path, 32, 24);
        }
        urls.append(QUrl::fromLocalFile(path));
    }
    QMimeData data;
    data.setUrls(urls);

    DialogAnswerer answerer; // nothing dropped here should need a box
    const QPoint centre = m_window->rect().center();
    QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_window.get(), &enter);
    // The drag is accepted only when at least one dropped file is expected to open; a drop of text
    // alone is refused at once.
    QCOMPARE(enter.isAccepted(), !opened.isEmpty());
    // The drop is sent even after a refused enter, so nothing must open here either.
    QDropEvent drop(QPointF(centre), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_window.get(), &drop);

    QStringList expected;
    for (const QString& name : opened)
        expected.append(m_dir->filePath(name));
    // Sorted like documentTitles so the two lists can be compared directly.
    expected.sort();
    QCOMPARE(documentTitles(*m_window), expected);
    QVERIFY(answerer.boxes().empty());
}

void OpenTest::keysRunAndCloseTabs()
{
    auto* run = m_window->findChild<QAction*>("actionRun");
    auto* close = m_window->findChild<QAction*>("actionClose_Tab");
    QVERIFY(run && close);
    // Run answers to two shortcuts, Ctrl+R and F5; Close Tab has only Ctrl+W.
    QVERIFY(run->shortcuts().contains(QKeySequence("Ctrl+R")));
    QVERIFY(run->shortcuts().contains(QKeySequence(Qt::Key_F5)));
    QCOMPARE(close->shortcut(), QKeySequence("Ctrl+W"));
    QVERIFY(m_window->actions().contains(run) && m_window->actions().contains(close));

    // With no document, neither does anything.
    run->trigger();
    close->trigger();

    SubMainWindow* document = m_window->openImage(photo("keys.png"));
    QVERIFY(document);
    auto* tabs = document->findChild<QTabWidget*>("tabs");
    // Adds a result tab after Input and makes it current, which the cast below relies on.
    run->trigger();
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->tabText(1), QString("Result1 - CPU"));
    auto* page = qobject_cast<ImageWidget*>(tabs->currentWidget());
    // The result tab is closed only after its run has ended; sanitizer builds may need up to 240
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!page->isRunning(), 240000);
    // Closes the current tab, the result, leaving Input.
    close->trigger();
    QCOMPARE(tabs->count(), 1);
    // The input stays, as with its close button.
    close->trigger();
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->tabText(0), QString("Input"));
}

QTEST_MAIN(OpenTest)
#include "tst_open.moc"
