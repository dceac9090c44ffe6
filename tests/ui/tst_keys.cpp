// The keys and menus of the main window: the view's keys wherever the focus is
// in a document, and only for that document; Ctrl+W for a tab, then for the
// document; the Window menu's way to every document; Ctrl+Q.
#include "app/mainwindow.h"
#include "document/submainwindow.h"
#include "uitestsupport.h"
#include "view/imagelabel.h"
#include "view/imagewidget.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr int kRunTimeoutMs = 240000; // sanitizer builds are slow

void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

QTabWidget* tabsOf(SubMainWindow* document)
{
    return document->findChild<QTabWidget*>("tabs");
}

QMdiSubWindow* frameOf(SubMainWindow* document)
{
    return qobject_cast<QMdiSubWindow*>(document->parentWidget());
}

} // namespace

class KeysTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void keysActWhereverTheDocumentHasFocus_data();
    void keysActWhereverTheDocumentHasFocus();
    void keysGoToTheDocumentWithTheFocus();
    void ctrlWClosesTheTabThenTheDocument_data();
    void ctrlWClosesTheTabThenTheDocument();
    void windowMenuReachesEveryDocument();
    void ctrlQQuits();

private:
    // A document of a width × height test photo in the main window, maximised;
    // `run` also runs it once and waits for the result.
    SubMainWindow* open(const QString& name, int width, int height, bool run);
    // Makes the main window the active one, with the focus on `target`.
    bool focus(QWidget* target);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<MainWindow> m_window;
};

void KeysTest::initTestCase()
{
    initProgramResources();
    QApplication::setQuitOnLastWindowClosed(false);
}

void KeysTest::init()
{
    // Qt reports a key claimed twice this way, and the key then does nothing.
    QTest::failOnWarning(QRegularExpression("Ambiguous shortcut"));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_window = cpuOnlyMainWindow();
    m_window->resize(1200, 800);
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void KeysTest::cleanup()
{
    m_window.reset();
}

SubMainWindow* KeysTest::open(const QString& name, int width, int height, bool run)
{
    const QString path = m_dir->filePath(name);
    writeTestImage(path, width, height);
    SubMainWindow* document = m_window->openImage(path);
    if (!document)
        return nullptr;
    if (run) {
        document->run();
        ImageWidget* page = document->currentPage();
        if (!QTest::qWaitFor([page] { return !page->isRunning(); }, kRunTimeoutMs) ||
            !page->hasResult())
            return nullptr;
    }
    settle();
    return document;
}

bool KeysTest::focus(QWidget* target)
{
    m_window->activateWindow();
    if (!QTest::qWaitForWindowActive(m_window.get()))
        return false;
    target->setFocus();
    return QApplication::focusWidget() == target;
}

void KeysTest::keysActWhereverTheDocumentHasFocus_data()
{
    QTest::addColumn<QString>("focus"); // the page's picture, or the panel's first slider
    QTest::addColumn<QKeyCombination>("key");
    QTest::addColumn<QString>("effect");

    const QKeyCombination fit = Qt::CTRL | Qt::Key_0;
    const QKeyCombination actual = Qt::CTRL | Qt::Key_1;
    const QKeyCombination in = Qt::CTRL | Qt::Key_Equal;
    const QKeyCombination plus = Qt::CTRL | Qt::Key_Plus;
    const QKeyCombination out = Qt::CTRL | Qt::Key_Minus;
    const QKeyCombination compare(Qt::Key_C);
    for (const QString place : {"picture", "panel"}) {
        QTest::addRow("Ctrl+0 on the %s", qPrintable(place)) << place << fit << "fit";
        QTest::addRow("Ctrl+1 on the %s", qPrintable(place)) << place << actual << "100 %";
        QTest::addRow("Ctrl+= on the %s", qPrintable(place)) << place << in << "in";
        QTest::addRow("Ctrl++ on the %s", qPrintable(place)) << place << plus << "in";
        QTest::addRow("Ctrl+- on the %s", qPrintable(place)) << place << out << "out";
        QTest::addRow("C on the %s", qPrintable(place)) << place << compare << "compare";
    }
}

void KeysTest::keysActWhereverTheDocumentHasFocus()
{
    QFETCH(QString, focus);
    QFETCH(QKeyCombination, key);
    QFETCH(QString, effect);

    SubMainWindow* document = open("photo.png", 300, 200, true);
    QVERIFY(document);
    ImageWidget* page = document->currentPage();
    // One step in first, so that every key has something to change.
    page->zoomIn();
    const float before = page->zoomFactor();
    QCOMPARE(before, 1.2f);
    auto* area = page->findChild<QAbstractScrollArea*>("scr_img");
    auto* slider = document->findChild<QSlider*>("hsl_alpha");
    QWidget* target = focus == "picture" ? static_cast<QWidget*>(area) : slider;
    QVERIFY(this->focus(target));
    const int lambda = slider->value();

    QTest::keyClick(target, key.key(), key.keyboardModifiers());
    const QSize room = area->maximumViewportSize();
    const float fitted = std::min(float(room.width()) / 300.0f, float(room.height()) / 200.0f);
    const float expected = effect == "fit"    ? fitted
                           : effect == "100 %" ? 1.0f
                           : effect == "in"    ? float(double(before) * double(1.2f))
                           : effect == "out"   ? float(double(before) / double(1.2f))
                                               : before;
    QCOMPARE(page->zoomFactor(), expected);
    QCOMPARE(page->isComparing(), effect == "compare");
    QCOMPARE(page->findChild<ImageLabel*>("lbl_img")->isComparing(), effect == "compare");
    // The key went to the view, not to the widget with the focus.
    QCOMPARE(slider->value(), lambda);

    // The input page has nothing to compare: C leaves it alone.
    QTabWidget* tabs = tabsOf(document);
    tabs->setCurrentIndex(0);
    auto* input = qobject_cast<ImageWidget*>(tabs->widget(0));
    QVERIFY(this->focus(input->findChild<QAbstractScrollArea*>("scr_img")));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_C);
    QVERIFY(!input->isComparing());
    QVERIFY(!input->findChild<ImageLabel*>("lbl_img")->isComparing());
}

void KeysTest::keysGoToTheDocumentWithTheFocus()
{
    SubMainWindow* documents[2] = {open("one.png", 900, 700, false),
                                   open("two.png", 900, 700, false)};
    QVERIFY(documents[0] && documents[1]);
    m_window->findChild<QAction*>("actionTile")->trigger(); // side by side, both visible
    settle();
    auto* mdi = m_window->findChild<QMdiArea*>("mdiArea");
    // Larger than their halves of the window: both open fitted.
    QVERIFY(documents[0]->zoomFactor() < 1.0f && documents[1]->zoomFactor() < 1.0f);
    const float other = documents[1]->zoomFactor();

    for (int focused = 0; focused < 2; ++focused) {
        auto* slider = documents[focused]->findChild<QSlider*>("hsl_alpha");
        mdi->setActiveSubWindow(frameOf(documents[focused]));
        QVERIFY(focus(slider));
        QTest::keyClick(slider, Qt::Key_1, Qt::ControlModifier);
        QCOMPARE(documents[focused]->zoomFactor(), 1.0f);
        // The other document is as it was, or as its own key left it.
        if (focused == 0)
            QCOMPARE(documents[1]->zoomFactor(), other);
    }
    QCOMPARE(documents[0]->zoomFactor(), 1.0f);
}

void KeysTest::ctrlWClosesTheTabThenTheDocument_data()
{
    QTest::addColumn<bool>("maximised");

    QTest::newRow("maximised document") << true;
    QTest::newRow("tiled documents") << false;
}

void KeysTest::ctrlWClosesTheTabThenTheDocument()
{
    QFETCH(bool, maximised);

    SubMainWindow* other = open("other.png", 40, 30, false);
    QPointer<SubMainWindow> document = open("photo.png", 40, 30, true);
    QVERIFY(other && document);
    if (!maximised)
        m_window->findChild<QAction*>("actionTile")->trigger();
    auto* mdi = m_window->findChild<QMdiArea*>("mdiArea");
    mdi->setActiveSubWindow(frameOf(document));
    QCOMPARE(frameOf(document)->isMaximized(), maximised);
    QTabWidget* tabs = tabsOf(document);
    QCOMPARE(tabs->count(), 2);
    auto* slider = document->findChild<QSlider*>("hsl_alpha");
    QVERIFY(focus(slider));

    // The current result tab goes; then, on Input, the document itself.
    QTest::keyClick(slider, Qt::Key_W, Qt::ControlModifier);
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->tabText(0), QString("Input"));
    QVERIFY(focus(slider));
    QTest::keyClick(slider, Qt::Key_W, Qt::ControlModifier);
    QTRY_VERIFY(document.isNull());
    // The other document stays, whole.
    QCOMPARE(mdi->subWindowList().size(), 1);
    QCOMPARE(mdi->subWindowList()[0]->widget(), other);
    QCOMPARE(tabsOf(other)->count(), 1);
}

void KeysTest::windowMenuReachesEveryDocument()
{
    const QStringList names = {"a.png", "b.png", "c.png"};
    QList<SubMainWindow*> documents;
    for (const QString& name : names)
        documents.append(open(name, 40, 30, false));
    auto* mdi = m_window->findChild<QMdiArea*>("mdiArea");
    QCOMPARE(mdi->activeSubWindow(), frameOf(documents[2]));

    // The menu lists them all, the active one ticked; choosing one activates it,
    // however long ago it was last in front.
    auto* menu = m_window->findChild<QMenu*>("menuWindow");
    auto listed = [&] {
        emit menu->aboutToShow();
        QList<QAction*> found;
        for (QAction* action : menu->actions()) {
            if (action->isCheckable())
                found.append(action);
        }
        return found;
    };
    QList<QAction*> entries = listed();
    QCOMPARE(entries.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(entries[i]->text().endsWith(m_dir->filePath(names[i])), qPrintable(entries[i]->text()));
        QCOMPARE(entries[i]->isChecked(), i == 2);
    }
    entries[0]->trigger();
    QCOMPARE(mdi->activeSubWindow(), frameOf(documents[0]));
    entries = listed(); // made afresh: no entry twice
    QCOMPARE(entries.size(), 3);
    QVERIFY(entries[0]->isChecked() && !entries[2]->isChecked());

    // Next and Previous go round all three, not to and fro between the last two.
    auto* next = m_window->findChild<QAction*>("actionNext_Document");
    auto* previous = m_window->findChild<QAction*>("actionPrevious_Document");
    QList<QMdiSubWindow*> visited;
    for (int i = 0; i < 3; ++i) {
        next->trigger();
        visited.append(mdi->activeSubWindow());
    }
    QCOMPARE(visited, QList<QMdiSubWindow*>({frameOf(documents[1]), frameOf(documents[2]),
                                              frameOf(documents[0])}));
    previous->trigger();
    QCOMPARE(mdi->activeSubWindow(), frameOf(documents[2]));

    // Cascade shows every document's frame, none maximised.
    m_window->findChild<QAction*>("actionCascade")->trigger();
    for (SubMainWindow* document : documents)
        QVERIFY(frameOf(document)->isVisible() && !frameOf(document)->isMaximized());
}

void KeysTest::ctrlQQuits()
{
    SubMainWindow* document = open("photo.png", 40, 30, false);
    QVERIFY(focus(document->findChild<QSlider*>("hsl_alpha")));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q, Qt::ControlModifier);
    QVERIFY(!m_window->isVisible());
}

QTEST_MAIN(KeysTest)
#include "tst_keys.moc"
