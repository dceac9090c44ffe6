// Looking at a picture larger than its tab: scroll bars, panning, zooming about
// the mouse, and the part in view across tabs.
#include "document/processorflags.h"
#include "document/submainwindow.h"
#include "uitestsupport.h"
#include "view/imagelabel.h"
#include "view/imagewidget.h"

#include <QAbstractScrollArea>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QtTest>

#include <climits>
#include <cmath>
#include <memory>

namespace {

constexpr int kRunTimeoutMs = 120000;

// A picture whose every pixel tells where it is: red and green hold x and y
// modulo 256, blue their high bits. Up to 4096 × 4096.
QImage codedPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            row[3 * x] = uchar(x & 255);
            row[3 * x + 1] = uchar(y & 255);
            row[3 * x + 2] = uchar(((x >> 8) << 4) | (y >> 8));
        }
    }
    return image;
}

QPoint decode(QRgb pixel)
{
    return QPoint(qRed(pixel) + 256 * (qBlue(pixel) >> 4),
                  qGreen(pixel) + 256 * (qBlue(pixel) & 15));
}

// The parts of a page the tests look at.
struct PageParts {
    QAbstractScrollArea* area;
    QWidget* viewport;
    QScrollBar* h;
    QScrollBar* v;
    ImageLabel* picture;
    QLabel* zoom;
    QPushButton* in;
    QPushButton* out;

    explicit PageParts(ImageWidget* page)
    {
        area = page->findChild<QAbstractScrollArea*>("scr_img");
        viewport = area->viewport();
        h = area->horizontalScrollBar();
        v = area->verticalScrollBar();
        picture = page->findChild<ImageLabel*>("lbl_img");
        zoom = page->findChild<QLabel*>("lbl_zoom");
        in = page->findChild<QPushButton*>("btn_zoomIn");
        out = page->findChild<QPushButton*>("btn_zoomOut");
    }

    // The picture pixel shown at a viewport point, read from what is drawn.
    QPoint shownAt(QPoint at) const { return decode(viewport->grab().toImage().pixel(at)); }

    // The widget a real mouse event at a viewport point goes to.
    QWidget* under(QPoint at) const
    {
        QWidget* child = viewport->childAt(at);
        return child ? child : viewport;
    }
};

// Lets the page settle: layouts, and the scroll bars the scroll area shows or
// hides in queued calls.
void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

void sendMouse(QWidget* target, QEvent::Type type, QPoint globalPos, Qt::MouseButtons buttons,
               Qt::MouseButton button = Qt::LeftButton)
{
    const QPointF local = target->mapFromGlobal(QPointF(globalPos));
    QMouseEvent event(type, local, QPointF(globalPos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// A left-button drag in the viewport, in steps, each sent to the widget under
// the mouse at the press, as Qt does while a button is held.
void drag(const PageParts& parts, QPoint from, QPoint to, int steps = 4)
{
    QWidget* grabber = parts.under(from);
    const QPoint origin = parts.viewport->mapToGlobal(QPoint(0, 0));
    sendMouse(grabber, QEvent::MouseButtonPress, origin + from, Qt::LeftButton);
    for (int i = 1; i <= steps; ++i)
        sendMouse(grabber, QEvent::MouseMove, origin + from + (to - from) * i / steps,
                  Qt::LeftButton, Qt::NoButton);
    sendMouse(grabber, QEvent::MouseButtonRelease, origin + to, Qt::NoButton);
}

void turnWheel(const PageParts& parts, QPoint at, int delta)
{
    QWidget* target = parts.under(at);
    const QPointF local = target->mapFrom(parts.viewport, QPointF(at));
    QWheelEvent wheel(local, target->mapToGlobal(local), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
}

} // namespace

class ViewTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { initProgramResources(); }
    void init();

    void largePictureScrollsAndPans_data();
    void largePictureScrollsAndPans();
    void wheelKeepsThePointUnderTheMouse_data();
    void wheelKeepsThePointUnderTheMouse();
    void switchingTabsKeepsThePartInView();

private:
    // A shown document window, on its own, with a width × height test pattern
    // loaded; `run` also runs it once and waits for the result.
    std::unique_ptr<SubMainWindow> openDocument(int width, int height, bool run);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void ViewTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    gpuAvailable = false;
    cufftMissing = false;
}

std::unique_ptr<SubMainWindow> ViewTest::openDocument(int width, int height, bool run)
{
    const QString path = m_dir->filePath("photo.png");
    writeTestImage(path, width, height);
    auto document = std::make_unique<SubMainWindow>();
    if (!document->loadImage(path))
        return nullptr;
    document->resize(820, 600);
    document->show();
    if (!QTest::qWaitForWindowExposed(document.get()))
        return nullptr;
    if (run) {
        QTest::mouseClick(document->findChild<QPushButton*>("btn_run"), Qt::LeftButton);
        auto* page = document->currentPage();
        if (!QTest::qWaitFor([page] { return !page->isRunning(); }, kRunTimeoutMs) ||
            !page->hasResult())
            return nullptr;
    }
    settle();
    return document;
}

void ViewTest::largePictureScrollsAndPans_data()
{
    QTest::addColumn<QSize>("pictureSize");
    QTest::addColumn<QPoint>("move");
    // How far the part in view moves, picture pixels; INT_MIN: to the picture's edge.
    QTest::addColumn<QPoint>("viewMoves");

    const QSize big(700, 600);
    QTest::newRow("drag up and left") << big << QPoint(-60, -40) << QPoint(60, 40);
    QTest::newRow("drag down and right") << big << QPoint(50, 30) << QPoint(-50, -30);
    // The view stops at the picture's edge, however far the mouse goes.
    QTest::newRow("drag beyond the left edge") << big << QPoint(400, 0) << QPoint(INT_MIN, 0);
    // Only the wide direction scrolls.
    QTest::newRow("wide picture") << QSize(900, 120) << QPoint(-70, -50) << QPoint(70, 0);
}

void ViewTest::largePictureScrollsAndPans()
{
    QFETCH(QSize, pictureSize);
    QFETCH(QPoint, move);
    QFETCH(QPoint, viewMoves);

    ImageWidget page;
    page.setImage(codedPicture(pictureSize.width(), pictureSize.height()));
    page.resize(340, 420);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    settle();
    PageParts parts(&page);
    const QSize room = parts.viewport->size();

    // Scroll bars appear where the picture is larger than the viewport, and the
    // view starts at the picture's middle.
    QCOMPARE(parts.h->isVisible(), pictureSize.width() > room.width());
    QCOMPARE(parts.v->isVisible(), pictureSize.height() > room.height());
    QCOMPARE(parts.h->maximum(), pictureSize.width() - room.width());
    QCOMPARE(parts.v->maximum(), std::max(0, pictureSize.height() - room.height()));
    const QPoint middle(room.width() / 2, room.height() / 2);
    const QPoint before = parts.shownAt(middle);
    QVERIFY(std::abs(before.x() - pictureSize.width() / 2) <= 1);
    if (parts.v->isVisible())
        QVERIFY(std::abs(before.y() - pictureSize.height() / 2) <= 1);
    else // centred in the viewport
        QVERIFY(std::abs(before.y() - (middle.y() - parts.picture->y())) <= 1);

    const int h0 = parts.h->value();
    const int v0 = parts.v->value();
    drag(parts, middle, middle + move);
    if (viewMoves.x() == INT_MIN) {
        QCOMPARE(parts.h->value(), 0);
        QCOMPARE(parts.shownAt(QPoint(0, middle.y())).x(), 0);
        viewMoves.setX(-h0);
    }
    QCOMPARE(QPoint(parts.h->value() - h0, parts.v->value() - v0), viewMoves);
    QCOMPARE(parts.shownAt(middle), before + viewMoves);
}

void ViewTest::wheelKeepsThePointUnderTheMouse_data()
{
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("turns");
    QTest::addColumn<QPointF>("where"); // the mouse, as fractions of the viewport

    QTest::newRow("in, near the top left") << 120 << 1 << QPointF(0.2, 0.15);
    QTest::newRow("in, near the bottom right") << 120 << 1 << QPointF(0.85, 0.9);
    QTest::newRow("in three times off centre") << 120 << 3 << QPointF(0.7, 0.3);
    QTest::newRow("out, off centre") << -120 << 1 << QPointF(0.4, 0.6);
}

void ViewTest::wheelKeepsThePointUnderTheMouse()
{
    QFETCH(int, delta);
    QFETCH(int, turns);
    QFETCH(QPointF, where);

    ImageWidget page;
    page.setImage(codedPicture(1000, 900));
    page.resize(360, 420);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    settle();
    PageParts parts(&page);
    const QPoint at(int(where.x() * parts.viewport->width()),
                    int(where.y() * parts.viewport->height()));
    const QPoint before = parts.shownAt(at);
    float expected = page.zoomFactor();
    for (int i = 0; i < turns; ++i) {
        turnWheel(parts, at, delta);
        expected = float(delta > 0 ? double(expected) * double(1.2f)
                                   : double(expected) / double(1.2f));
    }
    QCOMPARE(page.zoomFactor(), expected);
    // Nothing waits for the event loop: the view is right as soon as the zoom is.
    const QPoint after = parts.shownAt(at);
    QVERIFY2((after - before).manhattanLength() <= 2,
             qPrintable(QString("(%1, %2) became (%3, %4)")
                            .arg(before.x()).arg(before.y()).arg(after.x()).arg(after.y())));
    // And the rest of the picture did scale about that point.
    const QPoint aside = at + QPoint(30, 20);
    const QPointF spread = QPointF(parts.shownAt(aside) - after) * double(expected);
    QVERIFY2(std::abs(spread.x() - 30) <= 2 && std::abs(spread.y() - 20) <= 2,
             qPrintable(QString("%1, %2").arg(spread.x()).arg(spread.y())));
}

void ViewTest::switchingTabsKeepsThePartInView()
{
    std::unique_ptr<SubMainWindow> document = openDocument(160, 120, true);
    QVERIFY(document);
    auto* tabs = document->findChild<QTabWidget*>("tabs");
    auto* input = qobject_cast<ImageWidget*>(tabs->widget(0));
    ImageWidget* result = document->currentPage();
    PageParts inputParts(input);
    PageParts resultParts(result);

    // Zoomed in on the result and moved away from the middle.
    for (int i = 0; i < 8; ++i)
        QTest::mouseClick(resultParts.in, Qt::LeftButton);
    QVERIFY(resultParts.h->maximum() > 100 && resultParts.v->maximum() > 100);
    const QPoint middle(resultParts.viewport->width() / 2, resultParts.viewport->height() / 2);
    drag(resultParts, middle, middle + QPoint(120, -70));
    const QPoint resultView(resultParts.h->value(), resultParts.v->value());
    QVERIFY(resultView != QPoint(resultParts.h->maximum() / 2, resultParts.v->maximum() / 2));

    // The input page shows the same part of its picture.
    tabs->setCurrentIndex(0);
    QCOMPARE(inputParts.viewport->size(), resultParts.viewport->size());
    QCOMPARE(QPoint(inputParts.h->value(), inputParts.v->value()), resultView);
    QCOMPARE(inputParts.zoom->text(), resultParts.zoom->text());

    // Moved there with a scroll bar and the wheel, and back again.
    inputParts.h->triggerAction(QAbstractSlider::SliderPageStepAdd);
    turnWheel(inputParts, QPoint(40, 50), -120);
    const QPoint inputView(inputParts.h->value(), inputParts.v->value());
    QVERIFY(inputView != resultView);
    tabs->setCurrentIndex(1);
    QCOMPARE(QPoint(resultParts.h->value(), resultParts.v->value()), inputView);
    QCOMPARE(resultParts.zoom->text(), inputParts.zoom->text());
}

QTEST_MAIN(ViewTest)
#include "tst_view.moc"
