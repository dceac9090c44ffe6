// Looking at a picture larger than its tab: the first view, scroll bars,
// panning, zooming about the mouse, Fit, the before/after comparison, the part
// in view across tabs, and the size of a restored document window. (The keys
// that act on the view: tst_keys.)
#include "app/mainwindow.h"
#include "document/gpusupport.h"
#include "document/submainwindow.h"
#include "uitestsupport.h"
#include "view/imagelabel.h"
#include "view/imagewidget.h"

#include <QAbstractScrollArea>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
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
    QPushButton* fit;
    QPushButton* compare;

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
        fit = page->findChild<QPushButton*>("btn_fit");
        compare = page->findChild<QPushButton*>("btn_compare");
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

    void firstViewFitsLargePhotos_data();
    void firstViewFitsLargePhotos();
    void largePictureScrollsAndPans_data();
    void largePictureScrollsAndPans();
    void wheelKeepsThePointUnderTheMouse_data();
    void wheelKeepsThePointUnderTheMouse();
    void fitScalesThePictureToTheTab_data();
    void fitScalesThePictureToTheTab();

    void compareSplitsInputAndResult();
    void switchingTabsKeepsThePartInView();
    void restoredWindowShowsThePanelWithinTheArea_data();
    void restoredWindowShowsThePanelWithinTheArea();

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
    setGpuSupport(GpuSupport::NoDevice);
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

void ViewTest::firstViewFitsLargePhotos_data()
{
    QTest::addColumn<QSize>("photoSize");
    QTest::addColumn<bool>("fitted"); // else shown at 100 %

    QTest::newRow("a photo larger than its tab") << QSize(2048, 1536) << true;
    QTest::newRow("a wide one") << QSize(2400, 600) << true;
    QTest::newRow("a photo smaller than its tab") << QSize(300, 200) << false;
}

void ViewTest::firstViewFitsLargePhotos()
{
    QFETCH(QSize, photoSize);
    QFETCH(bool, fitted);

    const QString path = m_dir->filePath("photo.png");
    writeTestImage(path, photoSize.width(), photoSize.height());
    std::unique_ptr<MainWindow> window;
    {
        DialogAnswerer answerer; // "CUDA Not Found"
        window = std::make_unique<MainWindow>();
    }
    window->resize(960, 663); // the window's first size
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    SubMainWindow* document = window->openImage(path);
    QVERIFY(document);
    settle();
    ImageWidget* page = document->currentPage();
    PageParts parts(page);

    // The whole photo in view, as large as the tab allows, or at 100 %.
    const QSize room = parts.area->maximumViewportSize();
    const QSize shown = parts.picture->size();
    const float z = page->zoomFactor();
    QVERIFY(!parts.h->isVisible() && !parts.v->isVisible());
    if (fitted) {
        QCOMPARE(z, std::min(float(room.width()) / float(photoSize.width()),
                             float(room.height()) / float(photoSize.height())));
        QVERIFY(shown.width() == room.width() || shown.height() == room.height());
    } else {
        QCOMPARE(z, 1.0f);
        QCOMPARE(shown, photoSize);
    }
    QCOMPARE(parts.zoom->text(), QString::number(std::round(double(z) * 100.0)) + " %");

    // While nobody zooms, the view follows the window's size; after a zoom of
    // the user's own it keeps it.
    window->resize(1300, 900);
    settle();
    const QSize larger = parts.area->maximumViewportSize();
    const float refitted = std::min({float(larger.width()) / float(photoSize.width()),
                                     float(larger.height()) / float(photoSize.height()), 1.0f});
    QCOMPARE(page->zoomFactor(), refitted);
    page->zoomIn();
    const float chosen = page->zoomFactor();
    window->resize(960, 663);
    settle();
    QCOMPARE(page->zoomFactor(), chosen);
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

void ViewTest::fitScalesThePictureToTheTab_data()
{
    QTest::addColumn<QSize>("pictureSize");
    QTest::addColumn<bool>("atTheLimit"); // the largest zoom limits the factor
    QTest::addColumn<int>("decimals");    // of the per cent in the zoom label

    QTest::newRow("wide photo") << QSize(1800, 500) << false << 0;
    QTest::newRow("tall photo") << QSize(500, 1800) << false << 0;
    QTest::newRow("nearly square") << QSize(2048, 1900) << false << 0;
    // Below a tenth, the per cent gets a decimal.
    QTest::newRow("panorama") << QSize(4096, 1000) << false << 1;
    QTest::newRow("tiny photo") << QSize(10, 8) << true << 0;
}

void ViewTest::fitScalesThePictureToTheTab()
{
    QFETCH(QSize, pictureSize);
    QFETCH(bool, atTheLimit);
    QFETCH(int, decimals);

    ImageWidget page;
    page.setImage(codedPicture(pictureSize.width(), pictureSize.height()));
    page.resize(420, 460);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    settle();
    PageParts parts(&page);
    page.on_btn_zoomIn_clicked(); // Fit starts from any factor

    QTest::mouseClick(parts.fit, Qt::LeftButton);
    settle();
    const float z = page.zoomFactor();
    const QSize room = parts.viewport->size();
    const QSize shown = parts.picture->size();
    // The whole picture in view, no scroll bars.
    QVERIFY(!parts.h->isVisible() && !parts.v->isVisible());
    QVERIFY2(shown.width() <= room.width() && shown.height() <= room.height(),
             qPrintable(QString("%1 x %2 in %3 x %4")
                            .arg(shown.width()).arg(shown.height())
                            .arg(room.width()).arg(room.height())));
    if (atTheLimit) {
        QCOMPARE(z, 16.0f);
        QCOMPARE(shown, pictureSize * 16);
        QVERIFY(!parts.in->isEnabled());
    } else if (room.width() * pictureSize.height() <= room.height() * pictureSize.width()) {
        QVERIFY(shown.width() >= room.width() - 1);
        QVERIFY(std::abs(double(z) - double(room.width()) / pictureSize.width()) < 1e-5);
    } else {
        QVERIFY(shown.height() >= room.height() - 1);
        QVERIFY(std::abs(double(z) - double(room.height()) / pictureSize.height()) < 1e-5);
    }
    QCOMPARE(parts.zoom->text(), QString::number(double(z) * 100.0, 'f', decimals) + " %");
    // The picture sits in the middle of the tab. (Shown smaller, its pixels are
    // averaged, so the coded picture cannot tell where they come from.)
    const QPoint off = parts.picture->geometry().center() - QRect(QPoint(0, 0), room).center();
    QVERIFY2(std::abs(off.x()) <= 1 && std::abs(off.y()) <= 1,
             qPrintable(QString("%1, %2").arg(off.x()).arg(off.y())));

    // The buttons go on from the fitted factor in their usual steps, within
    // their usual limits.
    // Out as far as 20 %, or as the factor that fits where that is smaller.
    QCOMPARE(parts.out->isEnabled(), z > 0.2f);
    QCOMPARE(parts.in->isEnabled(), z < 16.0f);
    const bool up = parts.in->isEnabled();
    QTest::mouseClick(up ? parts.in : parts.out, Qt::LeftButton);
    const float stepped = float(up ? double(z) * double(1.2f) : double(z) / double(1.2f));
    QCOMPARE(page.zoomFactor(), stepped);
    QCOMPARE(parts.zoom->text(), QString::number(double(stepped) * 100.0, 'f', 0) + " %");
}

namespace {

// For each picture column: 'I' where the picture shown has the input's pixels,
// 'R' where it has the result's, '.' where the two agree all down the column
// or it has neither (under the divider).
QString columnsShown(const QImage& shown, const cv::Mat& input, const cv::Mat& result)
{
    const double sx = double(shown.width()) / input.cols;
    const double sy = double(shown.height()) / input.rows;
    QString kinds;
    for (int x = 0; x < input.cols; ++x) {
        bool asInput = true;
        bool asResult = true;
        bool telling = false;
        for (int y = 0; y < input.rows; ++y) {
            // The middle of the screen pixels that show picture pixel (x, y).
            const QColor c = shown.pixelColor(int((x + 0.5) * sx), int((y + 0.5) * sy));
            const cv::Vec3b i = input.at<cv::Vec3b>(y, x);
            const cv::Vec3b r = result.at<cv::Vec3b>(y, x);
            const bool isInput = c == QColor(i[2], i[1], i[0]);
            const bool isResult = c == QColor(r[2], r[1], r[0]);
            asInput = asInput && isInput;
            asResult = asResult && isResult;
            telling = telling || isInput != isResult;
        }
        kinds += !telling ? '.' : asInput ? 'I' : asResult ? 'R' : '.';
    }
    return kinds;
}

// Input columns left of `boundary`, result columns right of it, a few columns
// of divider between; most columns tell which they are.
bool splitAt(const QString& kinds, int boundary)
{
    constexpr int kDivider = 3; // picture columns the divider line may cover
    for (int x = 0; x < kinds.size(); ++x) {
        if (std::abs(x - boundary) <= kDivider || kinds[x] == '.')
            continue;
        if (kinds[x] != (x < boundary ? 'I' : 'R'))
            return false;
    }
    return kinds.count('.') <= kinds.size() / 10 + 2 * kDivider + 1;
}

} // namespace

void ViewTest::compareSplitsInputAndResult()
{
    std::unique_ptr<SubMainWindow> document = openDocument(96, 64, true);
    QVERIFY(document);
    auto* tabs = document->findChild<QTabWidget*>("tabs");
    auto* input = qobject_cast<ImageWidget*>(tabs->widget(0));
    ImageWidget* result = document->currentPage();
    QVERIFY(result != input);
    PageParts parts(result);
    const cv::Mat before = testPattern(96, 64);
    const cv::Mat after = result->resultImage();

    // Only a result page compares, and only when asked.
    QVERIFY(!PageParts(input).compare->isEnabled());
    QVERIFY(parts.compare->isEnabled());
    QVERIFY(!parts.compare->isChecked());
    QString kinds = columnsShown(parts.picture->grab().toImage(), before, after);
    QVERIFY2(!kinds.contains('I') && kinds.count('R') > 80, qPrintable(kinds));

    // The divider starts in the middle.
    QTest::mouseClick(parts.compare, Qt::LeftButton);
    QVERIFY(parts.compare->isChecked());
    kinds = columnsShown(parts.picture->grab().toImage(), before, after);
    QVERIFY2(splitAt(kinds, 48), qPrintable(kinds));

    // Dragged to a quarter of the width, the boundary follows.
    const int y = parts.picture->height() / 2;
    const QPoint grip(parts.picture->dividerX(), y);
    const QPoint origin = parts.picture->mapToGlobal(QPoint(0, 0));
    sendMouse(parts.picture, QEvent::MouseButtonPress, origin + grip, Qt::LeftButton);
    for (int x : {40, 24})
        sendMouse(parts.picture, QEvent::MouseMove, origin + QPoint(x, y), Qt::LeftButton,
                  Qt::NoButton);
    sendMouse(parts.picture, QEvent::MouseButtonRelease, origin + QPoint(24, y), Qt::NoButton);
    kinds = columnsShown(parts.picture->grab().toImage(), before, after);
    QVERIFY2(splitAt(kinds, 24), qPrintable(kinds));
    // Dragging the divider is not panning.
    QCOMPARE(parts.h->value(), 0);

    // Zooming keeps it at a quarter of the picture.
    QTest::mouseClick(parts.in, Qt::LeftButton);
    QTest::mouseClick(parts.in, Qt::LeftButton);
    QCOMPARE(parts.picture->width(), int(96.0f * result->zoomFactor()));
    kinds = columnsShown(parts.picture->grab().toImage(), before, after);
    QVERIFY2(splitAt(kinds, 24), qPrintable(kinds));

    // Off again: the result alone.
    QTest::mouseClick(parts.compare, Qt::LeftButton);
    kinds = columnsShown(parts.picture->grab().toImage(), before, after);
    QVERIFY2(!kinds.contains('I'), qPrintable(kinds));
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

void ViewTest::restoredWindowShowsThePanelWithinTheArea_data()
{
    QTest::addColumn<QSize>("areaSize");
    QTest::addColumn<bool>("roomy"); // the whole panel and a good picture area fit

    QTest::newRow("a large main window") << QSize(1400, 950) << true;
    QTest::newRow("a small main window") << QSize(700, 450) << false;
}

void ViewTest::restoredWindowShowsThePanelWithinTheArea()
{
    QFETCH(QSize, areaSize);
    QFETCH(bool, roomy);

    const QString path = m_dir->filePath("photo.png");
    QVERIFY(codedPicture(1200, 900).save(path));
    QMdiArea area;
    area.resize(areaSize);
    area.show();
    QVERIFY(QTest::qWaitForWindowExposed(&area));
    // Put together as the main window does.
    auto* frame = new QMdiSubWindow;
    auto* document = new SubMainWindow;
    frame->setWidget(document);
    QVERIFY(document->loadImage(path));
    area.addSubWindow(frame);
    document->show();
    frame->showMaximized();
    settle();
    frame->showNormal();
    settle();

    const QRect room = area.viewport()->rect();
    QVERIFY2(room.contains(frame->geometry()),
             qPrintable(QString("%1 x %2 at %3, %4 in %5 x %6")
                            .arg(frame->width()).arg(frame->height())
                            .arg(frame->x()).arg(frame->y())
                            .arg(room.width()).arg(room.height())));
    if (!roomy)
        return;
    // Every part of the panel whole, at no less than its least height.
    for (const char* name :
         {"grp_param", "grp_bilateral", "grp_processor", "btn_run", "grp_info"}) {
        auto* part = document->findChild<QWidget*>(name);
        const QRect where(part->mapTo(document, QPoint(0, 0)), part->size());
        QVERIFY2(document->rect().contains(where), name);
        QVERIFY2(part->height() >= part->minimumHeight(), name);
    }
    // Beside it a picture area of use.
    const QWidget* viewport = PageParts(document->currentPage()).viewport;
    QVERIFY2(viewport->width() >= 400 && viewport->height() >= 300,
             qPrintable(QString("%1 x %2").arg(viewport->width()).arg(viewport->height())));
}

QTEST_MAIN(ViewTest)
#include "tst_view.moc"
