// The live preview: a Preview tab that follows the panel, stops runs made stale
// by newer settings and never offers a picture of other settings as current,
// runs on a reduced copy of large photos shown like the photo itself, and leaves
// the result tabs alone.
#include "document/gpusupport.h"
#include "document/submainwindow.h"
#include "engine/gpu/gpu_turn.h"
#include "quenza/job.h"
#include "uitestsupport.h"
#include "view/imagelabel.h"
#include "view/imagewidget.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QScrollBar>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <memory>

namespace {

constexpr int kRunTimeoutMs = 240000; // sanitizer builds are slow
constexpr int kSlowKappa = 0;         // κ 1.05: hundreds of iterations
constexpr int kFastKappa = 1;         // κ 2

QTabWidget* tabsOf(SubMainWindow& document)
{
    return document.findChild<QTabWidget*>("tabs");
}

ImageWidget* previewOf(SubMainWindow& document)
{
    QTabWidget* tabs = tabsOf(document);
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == "Preview")
            return qobject_cast<ImageWidget*>(tabs->widget(i));
    }
    return nullptr;
}

QString captionOf(ImageWidget* page)
{
    return page->findChild<QLabel*>("lbl_param")->text();
}

bool veiled(ImageWidget* page)
{
    return page->findChild<ImageLabel*>("lbl_img")->isVeiled();
}

// How a caption begins for the document's current settings (without the pre-filter).
QString captionFor(const SubMainWindow& document)
{
    const quenza::SmoothingParameters p = document.currentJob().parameters;
    return QString("λ = %1, κ = %2").arg(double(p.lambda), 0, 'f', 3).arg(double(p.kappa), 0, 'f', 3);
}

// What the engine makes of `source` with the document's current settings.
cv::Mat expectedResult(const cv::Mat& source, const SmoothingJob& job)
{
    quenza::SmoothingRequest request;
    request.image = source;
    request.parameters = job.parameters;
    request.device = job.device;
    return quenza::runJob(request).eightBit;
}

} // namespace

class PreviewTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void followsQuickChangesAndShowsOnlyTheLast();
    void oldPictureIsNeverOfferedWhileTheNextRuns();
    void turningTheBoxOffKeepsTheLastPicture();
    void closingTheTabStopsItsRun();
    void largePhotosArePreviewedReduced();
    void reducedPreviewIsFramedLikeThePhoto_data();
    void reducedPreviewIsFramedLikeThePhoto();
    void resultTabsAreLeftAlone();

private:
    // A document of a w × h test photo, inside no main window.
    std::unique_ptr<SubMainWindow> open(int width, int height);
    void setLivePreview(SubMainWindow& document, bool on);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void PreviewTest::initTestCase()
{
    initProgramResources();
}

void PreviewTest::init()
{
    setGpuSupport(GpuSupport::NoDevice);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

std::unique_ptr<SubMainWindow> PreviewTest::open(int width, int height)
{
    const QString path = m_dir->filePath(QString("photo%1x%2.png").arg(width).arg(height));
    writeTestImage(path, width, height);
    auto document = std::make_unique<SubMainWindow>();
    if (!document->loadImage(path))
        return nullptr;
    document->resize(900, 600);
    document->show();
    return document;
}

void PreviewTest::setLivePreview(SubMainWindow& document, bool on)
{
    auto* box = document.findChild<QCheckBox*>("chb_livePreview");
    QVERIFY(box);
    box->setChecked(on);
}

void PreviewTest::followsQuickChangesAndShowsOnlyTheLast()
{
    auto document = open(512, 512);
    QVERIFY(document);
    document->findChild<QComboBox*>("cmb_beta")->setCurrentIndex(kSlowKappa);
    auto* box = document->findChild<QCheckBox*>("chb_livePreview");
    QVERIFY(!box->isChecked()); // off when a document opens
    setLivePreview(*document, true);
    QTRY_VERIFY(previewOf(*document) && previewOf(*document)->isRunning());
    ImageWidget* preview = previewOf(*document);
    QCOMPARE(tabsOf(*document)->currentWidget(), preview);

    // Record every picture the tab offers for saving: it may only ever be the
    // one for the settings in the panel.
    QStringList shown;
    connect(preview, &ImageWidget::resultChanged, this, [&] {
        if (preview->hasResult())
            shown.append(captionOf(preview));
    });

    // Two changes in quick succession while the slow run goes on.
    document->findChild<QSlider*>("hsl_alpha")->setValue(40);
    document->findChild<QComboBox*>("cmb_beta")->setCurrentIndex(kFastKappa);
    QVERIFY(!preview->hasResult());
    QTRY_VERIFY_WITH_TIMEOUT(preview->hasResult(), kRunTimeoutMs);

    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown[0].startsWith("λ = 0.040, κ = 2.000"), qPrintable(shown[0]));
    QCOMPARE(preview->stoppedRuns(), 1); // the slow run gave up
    const cv::Mat expected = expectedResult(document->previewSource(), document->currentJob());
    QCOMPARE(cv::norm(preview->resultImage(), expected, cv::NORM_INF), 0.0);
    QVERIFY(document->canSaveCurrent());
    QCOMPARE(tabsOf(*document)->count(), 2); // Input and one Preview, reused
}

void PreviewTest::oldPictureIsNeverOfferedWhileTheNextRuns()
{
    // Two changes of λ in a row while the preview computes, as a user presses →
    // twice on the slider. Runs on the emulated device wait for the GPU's turn,
    // which the test holds: each run goes on only when the test lets it, so the
    // steps come in this order whatever the machine's speed.
    auto document = open(64, 48);
    QVERIFY(document);
    document->setDevice(quenza::Device::Emulated);
    setLivePreview(*document, true);
    QTRY_VERIFY_WITH_TIMEOUT(previewOf(*document) && previewOf(*document)->hasResult(),
                             kRunTimeoutMs);
    ImageWidget* preview = previewOf(*document);
    QVERIFY(!veiled(preview));

    // Whenever the page says what it offers: a picture offered is the panel's,
    // shown unveiled; any other picture shown is veiled.
    QStringList broken;
    connect(preview, &ImageWidget::resultChanged, this, [&] {
        const bool offered = preview->hasResult() && document->canSaveCurrent();
        if (offered && (veiled(preview) || !captionOf(preview).startsWith(captionFor(*document))))
            broken.append("offered: " + captionOf(preview) + " for " + captionFor(*document));
        if (!preview->hasResult() && preview->findChild<ImageLabel*>("lbl_img")->hasPicture()
            && !veiled(preview))
            broken.append("unveiled: " + captionOf(preview) + " for " + captionFor(*document));
    });

    auto* slider = document->findChild<QSlider*>("hsl_alpha");
    {
        const quenza::GpuTurn turn(nullptr); // no run of the page can finish meanwhile
        slider->setValue(21);
        QTRY_VERIFY(preview->isRunning() && captionOf(preview).startsWith("λ = 0.021"));
        QVERIFY(veiled(preview));
        QVERIFY(!document->canSaveCurrent());

        // The second change stops the run waiting for its turn; once it has
        // ended, the run for the newest value starts and waits in its turn.
        slider->setValue(22);
        QTRY_VERIFY(preview->stoppedRuns() == 1 && preview->isRunning());
        QVERIFY(captionOf(preview).startsWith("λ = 0.022"));
        // The old picture stays in view, veiled, and cannot be saved.
        QVERIFY(veiled(preview));
        QVERIFY(!preview->hasResult());
        QVERIFY(!document->canSaveCurrent());
    }
    QTRY_VERIFY_WITH_TIMEOUT(!preview->isRunning(), kRunTimeoutMs);
    QVERIFY(preview->hasResult());
    QVERIFY(!veiled(preview));
    QVERIFY2(captionOf(preview).startsWith("λ = 0.022"), qPrintable(captionOf(preview)));
    QVERIFY(document->canSaveCurrent());
    QCOMPARE(preview->stoppedRuns(), 1);
    const cv::Mat expected = expectedResult(document->previewSource(), document->currentJob());
    QCOMPARE(cv::norm(preview->resultImage(), expected, cv::NORM_INF), 0.0);
    QVERIFY2(broken.isEmpty(), qPrintable(broken.join("; ")));
}

void PreviewTest::turningTheBoxOffKeepsTheLastPicture()
{
    auto document = open(512, 512);
    QVERIFY(document);
    setLivePreview(*document, true);
    QTRY_VERIFY_WITH_TIMEOUT(previewOf(*document) && previewOf(*document)->hasResult(),
                             kRunTimeoutMs);
    ImageWidget* preview = previewOf(*document);
    const cv::Mat first = preview->resultImage().clone();
    const QString firstCaption = captionOf(preview);

    document->findChild<QComboBox*>("cmb_beta")->setCurrentIndex(kSlowKappa);
    QTRY_VERIFY(preview->isRunning());
    QVERIFY(!document->canSaveCurrent()); // a stale picture is not offered
    setLivePreview(*document, false);
    QTRY_VERIFY_WITH_TIMEOUT(!preview->isRunning(), kRunTimeoutMs);

    QCOMPARE(preview->stoppedRuns(), 1);
    // The last picture stays, with its own caption, but veiled and not to be
    // saved: the panel asks for other settings.
    QCOMPARE(captionOf(preview), firstCaption);
    QVERIFY(veiled(preview));
    QVERIFY(!preview->hasResult());
    QVERIFY(!document->canSaveCurrent());
    // Back at its settings, it is the panel's picture again, without a run.
    document->findChild<QComboBox*>("cmb_beta")->setCurrentIndex(kFastKappa);
    QVERIFY(!preview->isRunning());
    QVERIFY(!veiled(preview));
    QVERIFY(preview->hasResult());
    QCOMPARE(cv::norm(preview->resultImage(), first, cv::NORM_INF), 0.0);
    QCOMPARE(captionOf(preview), firstCaption);
    QVERIFY(document->canSaveCurrent());

    // Off, changes start nothing; the picture is veiled again.
    document->findChild<QSlider*>("hsl_alpha")->setValue(60);
    QTest::qWait(400);
    QVERIFY(!preview->isRunning());
    QCOMPARE(captionOf(preview), firstCaption);
    QVERIFY(veiled(preview));
    QVERIFY(!document->canSaveCurrent());
}

void PreviewTest::closingTheTabStopsItsRun()
{
    auto document = open(512, 512);
    QVERIFY(document);
    document->findChild<QComboBox*>("cmb_beta")->setCurrentIndex(kSlowKappa);
    setLivePreview(*document, true);
    QTRY_VERIFY(previewOf(*document) && previewOf(*document)->isRunning());
    QPointer<ImageWidget> preview = previewOf(*document);
    QTabWidget* tabs = tabsOf(*document);
    QMetaObject::invokeMethod(tabs, "tabCloseRequested", Q_ARG(int, tabs->indexOf(preview)));
    QVERIFY(preview.isNull());
    QCOMPARE(tabs->count(), 1);

    // With the box still on, the next change brings a new Preview tab.
    document->findChild<QComboBox*>("cmb_beta")->setCurrentIndex(kFastKappa);
    QTRY_VERIFY_WITH_TIMEOUT(previewOf(*document) && previewOf(*document)->hasResult(),
                             kRunTimeoutMs);
    QCOMPARE(tabs->count(), 2);
}

void PreviewTest::largePhotosArePreviewedReduced()
{
    auto document = open(1600, 1200);
    QVERIFY(document);
    setLivePreview(*document, true);
    QTRY_VERIFY_WITH_TIMEOUT(previewOf(*document) && previewOf(*document)->hasResult(),
                             kRunTimeoutMs);
    ImageWidget* preview = previewOf(*document);
    QCOMPARE(preview->resultImage().size(), cv::Size(1024, 768));
    QVERIFY2(captionOf(preview).contains("Preview of a reduced copy, 1024 × 768"),
             qPrintable(captionOf(preview)));
    // Run still smooths the whole photo: its page reads the file, of the
    // photo's full size.
    document->run();
    auto* result = qobject_cast<ImageWidget*>(tabsOf(*document)->currentWidget());
    QVERIFY(result != preview && !result->isPreview() && result->isRunning());
    QCOMPARE(QString::fromStdString(result->job().fileName),
             m_dir->filePath("photo1600x1200.png"));
    QCOMPARE(QSize(result->job().width, result->job().height), QSize(1600, 1200));
    document->closeCurrentTab();

    // A photo of a megapixel or less is previewed whole, with no note.
    auto small = open(1000, 1000);
    setLivePreview(*small, true);
    QTRY_VERIFY_WITH_TIMEOUT(previewOf(*small) && previewOf(*small)->hasResult(), kRunTimeoutMs);
    QCOMPARE(previewOf(*small)->resultImage().size(), cv::Size(1000, 1000));
    QVERIFY(!captionOf(previewOf(*small)).contains("reduced"));
}

void PreviewTest::reducedPreviewIsFramedLikeThePhoto_data()
{
    QTest::addColumn<QString>("view"); // what is done on the Preview tab

    QTest::newRow("as opened") << "";
    QTest::newRow("fit") << "fit";
    QTest::newRow("100 %") << "100 %";
    QTest::newRow("zoomed in and panned") << "in";
    QTest::newRow("zoomed out") << "out";
}

void PreviewTest::reducedPreviewIsFramedLikeThePhoto()
{
    QFETCH(QString, view);

    // 2048 × 1536: previewed on a copy of 1024 × 768.
    auto document = open(2048, 1536);
    QVERIFY(document);
    setLivePreview(*document, true);
    QTRY_VERIFY_WITH_TIMEOUT(previewOf(*document) && previewOf(*document)->hasResult(),
                             kRunTimeoutMs);
    ImageWidget* preview = previewOf(*document);
    QCOMPARE(preview->previewSourceSize(), QSize(1024, 768));
    QTabWidget* tabs = tabsOf(*document);
    QCOMPARE(tabs->currentWidget(), preview);

    auto* area = preview->findChild<QAbstractScrollArea*>("scr_img");
    if (view == "fit") {
        preview->fitToTab();
    } else if (view == "100 %") {
        preview->zoomToActualSize();
    } else if (view == "in") {
        preview->zoomToActualSize();
        for (int i = 0; i < 3; ++i)
            preview->zoomIn();
        area->horizontalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
        area->verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
    } else if (view == "out") {
        preview->zoomToActualSize();
        preview->zoomOut();
    }
    QCoreApplication::processEvents();

    // How the page shows its picture: its size on screen, the part in view,
    // the zoom it reports.
    auto framing = [](ImageWidget* page) {
        auto* scroll = page->findChild<QAbstractScrollArea*>("scr_img");
        return QStringList({QString("%1 x %2").arg(page->findChild<QLabel*>("lbl_img")->width())
                                .arg(page->findChild<QLabel*>("lbl_img")->height()),
                            QString("at %1, %2").arg(scroll->horizontalScrollBar()->value())
                                .arg(scroll->verticalScrollBar()->value()),
                            page->findChild<QLabel*>("lbl_zoom")->text()});
    };
    const QStringList previewFraming = framing(preview);
    const float z = preview->zoomFactor();
    // The photo's size times the zoom, not the reduced copy's.
    QCOMPARE(previewFraming[0], QString("%1 x %2").arg(int(2048.0f * z)).arg(int(1536.0f * z)));

    // The Input tab shows the very same, and back again.
    tabs->setCurrentIndex(0);
    QCoreApplication::processEvents();
    QCOMPARE(framing(qobject_cast<ImageWidget*>(tabs->widget(0))), previewFraming);
    tabs->setCurrentWidget(preview);
    QCoreApplication::processEvents();
    QCOMPARE(framing(preview), previewFraming);
}

void PreviewTest::resultTabsAreLeftAlone()
{
    auto document = open(96, 64);
    QVERIFY(document);
    document->run();
    auto* result = qobject_cast<ImageWidget*>(tabsOf(*document)->currentWidget());
    QTRY_VERIFY_WITH_TIMEOUT(result->hasResult(), kRunTimeoutMs);
    const cv::Mat before = result->resultImage().clone();
    const QString caption = captionOf(result);

    setLivePreview(*document, true);
    document->findChild<QSlider*>("hsl_alpha")->setValue(80);
    QTRY_VERIFY_WITH_TIMEOUT(previewOf(*document) && previewOf(*document)->hasResult(),
                             kRunTimeoutMs);
    QVERIFY(captionOf(previewOf(*document)).startsWith("λ = 0.080"));
    QCOMPARE(captionOf(result), caption);
    QCOMPARE(cv::norm(result->resultImage(), before, cv::NORM_INF), 0.0);
    QCOMPARE(tabsOf(*document)->count(), 3);
}

QTEST_MAIN(PreviewTest)
#include "tst_preview.moc"
