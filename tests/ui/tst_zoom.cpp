// Zooming a page: the step sequences in per cent, their limits, the wheel, and
// the factor that all pages of one document share.
#include "app/mainwindow.h"
#include "document/gpusupport.h"
#include "document/submainwindow.h"
#include "uitestsupport.h"
#include "view/imagewidget.h"

#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QtTest>

namespace {

// Each test builds an ImageWidget around a square image and finds its zoom label, picture label
// and zoom buttons by object name. It clicks the buttons or sends wheel events and compares the
// label texts with expected per-cent sequences. Those sequences are powers of 1.2 rounded: zooming
// in reaches 1849 % after 16 steps, and zooming out reaches 19 % after 9. The final test goes
// through MainWindow to check that all pages of one document share a single factor, held by the
// SubMainWindow.
struct Page {
    ImageWidget widget;
    QLabel* zoom;
    QLabel* picture;
    QPushButton* in;
    QPushButton* out;

    explicit Page(int side = 64)
    {
        widget.setImage(QImage(side, side, QImage::Format_RGB888));
        zoom = widget.findChild<QLabel*>("lbl_zoom");
        picture = widget.findChild<QLabel*>("lbl_img");
        in = widget.findChild<QPushButton*>("btn_zoomIn");
        out = widget.findChild<QPushButton*>("btn_zoomOut");
    }
};

// Collects the label text after each click, so a whole step sequence can be compared in one
// QCOMPARE.
QStringList clickTimes(QPushButton* button, QLabel* label, int times)
{
    QStringList seen;
    for (int i = 0; i < times; ++i) {
        QTest::mouseClick(button, Qt::LeftButton);
        seen << label->text();
    }
    return seen;
}

} // namespace

class ZoomTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { initProgramResources(); }
    void zoomInStepsUpToTheLimit();
    void zoomOutStepsDownAndBackToExactlyOne();
    void wheelZooms_data();
    void wheelZooms();
    void tinyPictureScalesToNothing();
    void pagesOfOneDocumentShareTheFactor();
};

void ZoomTest::zoomInStepsUpToTheLimit()
{
    Page page;
    page.widget.show();
    page.widget.updateZoomControls();
    QCOMPARE(page.zoom->text(), QString("100 %"));
    // Up to 16 times and a step beyond.
    const QStringList expected = {"120 %", "144 %", "173 %",  "207 %",  "249 %",  "299 %",
                                  "358 %", "430 %", "516 %",  "619 %",  "743 %",  "892 %",
                                  "1070 %", "1284 %", "1541 %", "1849 %"};
    // Each label is 1.2 to the power of the step count, rounded; for example 1.2³ = 1.728 gives
    // "173 %".
    QCOMPARE(clickTimes(page.in, page.zoom, 16), expected);
    QVERIFY(!page.in->isEnabled());
    QVERIFY(page.out->isEnabled());
    const float top = page.widget.zoomFactor();
    // The sixteenth step is 1.2¹⁶ ≈ 18.49, past 16, and the zoom-in button is then disabled.
    QVERIFY(top > 16.0f);
    // Requests beyond the limit (the wheel still sends them) change nothing.
    page.widget.on_btn_zoomIn_clicked();
    QCOMPARE(page.widget.zoomFactor(), top);
    // The picture label is the image side times the factor, truncated: 64 × 18.49 gives about
    // 1183.
    QCOMPARE(page.picture->size(), QSize(int(64.0f * top), int(64.0f * top)));
}

void ZoomTest::zoomOutStepsDownAndBackToExactlyOne()
{
    Page page;
    page.widget.show();
    // Zooming out divides by 1.2: 1/1.2 ≈ 0.833 gives "83 %", and the ninth step, about 0.194,
    // gives "19 %".
    const QStringList expected = {"83 %", "69 %", "58 %", "48 %", "40 %",
                                  "33 %", "28 %", "23 %", "19 %"};
    QCOMPARE(clickTimes(page.out, page.zoom, 9), expected);
    QVERIFY(page.widget.zoomFactor() < 0.2f);
    QVERIFY(!page.out->isEnabled());
    QVERIFY(page.in->isEnabled());
    const float bottom = page.widget.zoomFactor();
    page.widget.on_btn_zoomOut_clicked();
    QCOMPARE(page.widget.zoomFactor(), bottom);

    // Nine steps in undo the nine steps out, back to 1.0, "100 %" and the original 64 × 64
    // picture.
    clickTimes(page.in, page.zoom, 9);
    QCOMPARE(page.widget.zoomFactor(), 1.0f);
    QCOMPARE(page.zoom->text(), QString("100 %"));
    QCOMPARE(page.picture->size(), QSize(64, 64));
}

void ZoomTest::wheelZooms_data()
{
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("events");
    QTest::addColumn<QString>("label");

    // A positive angle delta zooms in and a negative one zooms out. A delta of 15, an eighth of a
    // 120 notch, still makes a full step, and 0 changes nothing.
    QTest::newRow("away from the user") << 120 << 1 << "120 %";
    QTest::newRow("twice away") << 120 << 2 << "144 %";
    QTest::newRow("towards the user") << -120 << 1 << "83 %";
    QTest::newRow("a small positive notch") << 15 << 1 << "120 %";
    QTest::newRow("no movement") << 0 << 1 << "100 %";
}

void ZoomTest::wheelZooms()
{
    QFETCH(int, delta);
    QFETCH(int, events);
    QFETCH(QString, label);

    Page page;
    page.widget.show();
    page.widget.updateZoomControls();
    for (int i = 0; i < events; ++i) {
        const QPointF at(10, 10);
        // An empty pixel delta and a vertical angle delta of delta, not inverted.
        QWheelEvent wheel(at, page.picture->mapToGlobal(at), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // Delivered synchronously to the picture label, so the zoom label can be read right after
        // the loop.
        QApplication::sendEvent(page.picture, &wheel);
    }
    QCOMPARE(page.zoom->text(), label);
}

void ZoomTest::tinyPictureScalesToNothing()
{
    Page page(2);
    page.widget.show();
    QCOMPARE(page.picture->size(), QSize(2, 2));
    // Four steps give 1/1.2⁴ ≈ 0.48 of the side.
    for (int i = 0; i < 4; ++i)
        page.widget.on_btn_zoomOut_clicked(); // 2 × 0.48 truncates to 0
    QVERIFY(page.picture->size().isEmpty());
    page.widget.repaint(); // nothing to draw, and no harm in trying
}

void ZoomTest::pagesOfOneDocumentShareTheFactor()
{
    QTemporaryDir dir;
    // With no device the main window warns that it will run on the CPU, and the DialogAnswerer
    // answers that warning.
    setGpuSupport(GpuSupport::NoDevice);
    DialogAnswerer answerer; // the CPU-only warning
    MainWindow window;
    window.show();
    const QString path = dir.filePath("square.png");
    writeTestImage(path, 50, 50);
    SubMainWindow* document = window.openImage(path);
    QVERIFY(document);
    auto* tabs = document->findChild<QTabWidget*>("tabs");
    auto* input = qobject_cast<ImageWidget*>(tabs->widget(0));

    // Starting a run makes the result page the current tab, which the next lines rely on.
    QTest::mouseClick(document->findChild<QPushButton*>("btn_run"), Qt::LeftButton);
    auto* result = qobject_cast<ImageWidget*>(tabs->currentWidget());
    QVERIFY(result && result != input);
    // Polls for up to 120 s until the run has delivered its picture.
    QTRY_VERIFY_WITH_TIMEOUT(result->hasResult(), 120000);

    result->on_btn_zoomIn_clicked();
    result->on_btn_zoomIn_clicked();
    // Two steps give 1.44; the result page and its document report the same factor.
    QCOMPARE(document->zoomFactor(), result->zoomFactor());
    const float z = document->zoomFactor();
    // 50 × 1.44 = 72 pixels wide.
    QCOMPARE(result->findChild<QLabel*>("lbl_img")->width(), int(50.0f * z));

    // The input page was drawn at 1.0; becoming current redraws it at the new factor.
    QCOMPARE(input->findChild<QLabel*>("lbl_img")->width(), 50);
    tabs->setCurrentIndex(0);
    QCOMPARE(input->findChild<QLabel*>("lbl_img")->width(), int(50.0f * z));
    QCOMPARE(input->findChild<QLabel*>("lbl_zoom")->text(), QString("144 %"));

    // Another document keeps its own factor.
    SubMainWindow* other = window.openImage(path);
    // A second document opened from the same file starts at 1.0 while the first one stays at 1.44.
    QCOMPARE(other->zoomFactor(), 1.0f);
}

QTEST_MAIN(ZoomTest)
#include "tst_zoom.moc"
