// Start-up: what the GPU probe decides, which warning the main window shows, and
// that the warning is remembered as the user asks.
#include "app/mainwindow.h"
#include "app/startup.h"
#include "document/gpusupport.h"
#include "document/submainwindow.h"
#include "engine/gpu/processimage_gpu.h"
#include "uitestsupport.h"

#include <QAction>
#include <QRadioButton>
#include <QtTest>

namespace {

bool g_fftProbed = false;
bool yes() { return true; }
bool no() { return false; }
bool fftYes() { g_fftProbed = true; return true; }
bool fftNo() { g_fftProbed = true; return false; }

} // namespace

class StartupTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { initProgramResources(); }
    void init() { clearProgramSettings(); }
    void warnsOncePerProbeOutcome_data();
    void warnsOncePerProbeOutcome();
    void warningIsRememberedAcrossStarts_data();
    void warningIsRememberedAcrossStarts();
};

void StartupTest::warnsOncePerProbeOutcome_data()
{
    QTest::addColumn<bool>("device");
    QTest::addColumn<bool>("library");
    QTest::addColumn<bool>("libraryTried");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("gpuOffered");
    QTest::addColumn<QString>("whyNot"); // in the greyed-out GPU choice's tool tip

    const QString noCuda = "Your graphic card does not support CUDA.\n\nCannot run algorithm on GPU.";
    const QString noFft = QString("Your graphic card supports CUDA, but %1 not found.\n\n"
                                  "Cannot run algorithm on GPU, please install CUDA Toolkit.")
                              .arg(QString::fromStdString(quenza::cufftLibraryName()));
    QTest::newRow("no device")
        << false << true << false << "CUDA Not Found" << noCuda << false << "No graphics card with CUDA";
    QTest::newRow("no device, no library") << false << false << false << "CUDA Not Found" << noCuda
                                           << false << "No graphics card with CUDA";
    QTest::newRow("device without library")
        << true << false << true << "DLL Not Found" << noFft << false
        << QString::fromStdString(quenza::cufftLibraryName());
    QTest::newRow("device and library")
        << true << true << true << QString() << QString() << true << QString();
}

void StartupTest::warnsOncePerProbeOutcome()
{
    QFETCH(bool, device);
    QFETCH(bool, library);
    QFETCH(bool, libraryTried);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(bool, gpuOffered);
    QFETCH(QString, whyNot);

    g_fftProbed = false;
    probeGpu(device ? yes : no, library ? fftYes : fftNo);
    QCOMPARE(g_fftProbed, libraryTried);
    QCOMPARE(gpuAvailable(), gpuOffered);

    DialogAnswerer answerer;
    MainWindow window;
    if (title.isEmpty()) {
        QCOMPARE(answerer.boxes().size(), std::size_t(0));
    } else {
        QCOMPARE(answerer.boxes().size(), std::size_t(1));
        const DialogAnswerer::Box& box = answerer.boxes()[0];
        QCOMPARE(box.title, title);
        QCOMPARE(box.text, text);
        // A warning over the main window with a single Ok button, which Enter presses.
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.defaultButton, QMessageBox::Ok);
        QCOMPARE(box.parent, &window);
        // Once is enough unless the user unticks the box.
        QCOMPARE(box.checkBoxText, QString("Don't show this again"));
        QVERIFY(box.checkBoxChecked);
    }
    // Decided once: the window's warning leaves the outcome as the probe found it.
    QCOMPARE(gpuAvailable(), gpuOffered);

    // A document built now offers the GPU exactly when the probe found it usable,
    // and preselects it then.
    SubMainWindow document;
    auto* gpu = document.findChild<QRadioButton*>("rdb_gpu");
    auto* cpu = document.findChild<QRadioButton*>("rdb_cpu");
    QVERIFY(gpu && cpu);
    QCOMPARE(gpu->isEnabled(), gpuOffered);
    QCOMPARE(gpu->isChecked(), gpuOffered);
    QCOMPARE(cpu->isChecked(), !gpuOffered);
    QCOMPARE(document.currentJob().device == quenza::Device::Cpu, !gpuOffered);
    if (gpuOffered)
        QVERIFY(gpu->toolTip().isEmpty());
    else
        QVERIFY2(gpu->toolTip().contains(whyNot), qPrintable(gpu->toolTip()));

    // Save starts disabled whatever the probe said.
    auto* save = window.findChild<QAction*>("actionSave_Image");
    QVERIFY(save);
    QVERIFY(!save->isEnabled());
}

void StartupTest::warningIsRememberedAcrossStarts_data()
{
    QTest::addColumn<bool>("keepTicked");      // the user's answer at the first start
    QTest::addColumn<bool>("shownAtSecondStart");

    QTest::newRow("left ticked") << true << false;
    QTest::newRow("unticked") << false << true;
}

void StartupTest::warningIsRememberedAcrossStarts()
{
    QFETCH(bool, keepTicked);
    QFETCH(bool, shownAtSecondStart);

    probeGpu(no, fftYes);
    {
        DialogAnswerer answerer;
        answerer.answerCheckBoxesWith(keepTicked);
        MainWindow first;
        QCOMPARE(answerer.boxes().size(), std::size_t(1));
    }
    {
        DialogAnswerer answerer;
        MainWindow second;
        QCOMPARE(answerer.boxes().size(), std::size_t(shownAtSecondStart ? 1 : 0));
    }
    // Another outcome is news of its own: a device whose FFT library is missing
    // is reported even when the missing device no longer is.
    probeGpu(yes, fftNo);
    DialogAnswerer answerer;
    MainWindow third;
    QCOMPARE(answerer.boxes().size(), std::size_t(1));
    QCOMPARE(answerer.boxes()[0].title, QString("DLL Not Found"));
}

QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
