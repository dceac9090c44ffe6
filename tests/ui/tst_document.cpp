// The document window: loading and the information table, the parameter panel,
// and the naming of result tabs.
#include "app/mainwindow.h"
#include "document/gpusupport.h"
#include "document/submainwindow.h"
#include "uitestsupport.h"
#include "view/imagewidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Each foo_data slot adds rows and Qt Test runs foo once per row; init runs before every test, so
// each starts with no window and an empty temporary directory.
class DocumentTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void loadsOrRefuses_data();
    void loadsOrRefuses();
    void refusedFileLeavesNoSubWindow();
    void nameAndType_data();
    void nameAndType();

    void freshPanelShowsStartValues();
    void alphaSliderMapsToLambda_data();
    void alphaSliderMapsToLambda();
    void alphaArrowKeyStepsByThousandth();
    void sigmaSlidersMapToSigmas_data();
    void sigmaSlidersMapToSigmas();
    void numberBoxesTakeWhatTheEngineTakes_data();
    void numberBoxesTakeWhatTheEngineTakes();
    void kappaListMapsToKappa_data();
    void kappaListMapsToKappa();
    void bilateralBoxEnablesSigmaControlsAndKeepsValues();
    void processorFollowsClicks();

    void resultTabsAreNumberedAcrossRunsAndProcessors();
    void inputTabCannotBeClosed();

private:
    // A document with a small image loaded, inside a shown main window.
    SubMainWindow* openDocument(int width = 64, int height = 48);

    // Holds this test's files; a new one replaces it in init, which deletes the old directory and
    // everything written into it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Created lazily by openDocument and dropped in init; declared after m_dir, so on destruction
    // the window goes before the directory that holds its image.
    std::unique_ptr<MainWindow> m_window;
};

void DocumentTest::initTestCase()
{
    initProgramResources();
}

void DocumentTest::init()
{
    // The window goes first, so a document from the last test is closed before its temporary
    // directory is deleted by the next line.
    m_window.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    setGpuSupport(GpuSupport::Available); // no warning box; GPU offered
}

SubMainWindow* DocumentTest::openDocument(int width, int height)
{
    // One window per test; later calls reuse it and overwrite picture.png, so each document opened
    // after the first reads the newest image.
    if (!m_window) {
        m_window = std::make_unique<MainWindow>();
        m_window->show();
    }
    const QString path = m_dir->filePath("picture.png");
    writeTestImage(path, width, height);
    // Returns null when the file is refused; refusedFileLeavesNoSubWindow checks that a refusal
    // leaves nothing behind.
    return m_window->openImage(path);
}

void DocumentTest::loadsOrRefuses_data()
{
    // kind picks how the file is made: grey, colour, claim, text, empty, or missing for no file at
    // all; an empty boxTitle means the load must succeed with no box.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("boxTitle");
    // What the box must say, one after the other: the old first sentence, the
    // file, and why. "$PATH" stands for the file's path.
    QTest::addColumn<QStringList>("boxSays");

    const QString unreadable = "Error while opening image file.";
    const QString tooLarge = "Sorry, the image is too large.";
    QTest::newRow("grey png") << "grey" << 33 << 17 << QString() << QStringList();
    QTest::newRow("colour png") << "colour" << 40 << 30 << QString() << QStringList();
    // 2048 × 2048 and 2049 × 2048 both load, so about four megapixels is no limit; the refusal
    // comes only past 100 megapixels.
    QTest::newRow("exactly 2048 x 2048") << "colour" << 2048 << 2048 << QString() << QStringList();
    QTest::newRow("2049 x 2048, more than four megapixels")
        << "colour" << 2049 << 2048 << QString() << QStringList();
    // Headers that claim a size, with no picture behind them.
    QTest::newRow("10001 x 10000, just above the limit")
        << "claim" << 10001 << 10000 << "Insufficient memory"
        << QStringList({tooLarge, "$PATH", "The image is 10001 × 10000 pixels (100.0 megapixels), "
                                           "more than the 100.0 megapixels allowed."});
    // 12000 × 9000 is 108,000,000 pixels, shown as 108.0; only the size part of the message is
    // checked here.
    QTest::newRow("a camera's worth beyond the limit")
        << "claim" << 12000 << 9000 << "Insufficient memory"
        << QStringList({tooLarge, "$PATH", "12000 × 9000 pixels (108.0 megapixels)"});
    // At the limit the size is no reason: the data is.
    QTest::newRow("exactly the limit, no picture data")
        << "claim" << 10000 << 10000 << "Error" << QStringList({unreadable, "$PATH", "damaged"});
    const QString notAnImage = "Not an image in a format this program reads.";
    // Both this row and the empty file end with the same not-an-image reason, so a zero-byte file
    // is judged like any unreadable content.
    QTest::newRow("text file named .png")
        << "text" << 0 << 0 << "Error" << QStringList({unreadable, "$PATH", notAnImage});
    QTest::newRow("missing file") << "missing" << 0 << 0 << "Error"
                                  << QStringList({unreadable, "$PATH", "No such file or directory."});
    QTest::newRow("empty file")
        << "empty" << 0 << 0 << "Error" << QStringList({unreadable, "$PATH", notAnImage});
}

void DocumentTest::loadsOrRefuses()
{
    QFETCH(QString, kind);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, boxTitle);
    QFETCH(QStringList, boxSays);

    // Every row uses the same name; init's fresh directory keeps a file from an earlier row out of
    // the way.
    const QString path = m_dir->filePath("input.png");
    if (kind == "grey" || kind == "colour") {
        writeTestImage(path, width, height, kind == "grey");
    } else if (kind == "claim") {
        writePngClaiming(path, width, height);
    } else if (kind != "missing") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (kind == "text")
            file.write("This is not a picture, whatever its name says.\n");
    }

    // A bare QMdiSubWindow on the stack takes ownership of the document through setWidget and
    // deletes it when the test ends; no main window is involved.
    QMdiSubWindow window;
    auto* document = new SubMainWindow;
    window.setWidget(document);
    // Created before loadImage so any message box the load raises is captured, and kept alive
    // through the checks that read it.
    DialogAnswerer answerer;
    const bool loaded = document->loadImage(path);

    auto* tabs = document->findChild<QTabWidget*>("tabs");
    auto* table = document->findChild<QTableWidget*>("tbl_info");
    QVERIFY(tabs && table);
    // The title is the path whether or not the load succeeds.
    QCOMPARE(document->windowTitle(), path);
    if (boxTitle.isEmpty()) {
        QVERIFY(loaded);
        QVERIFY(answerer.boxes().empty());
        QCOMPARE(tabs->count(), 1);
        QCOMPARE(tabs->tabText(0), QString("Input"));
        QCOMPARE(tabs->currentIndex(), 0);
        // Rows 0 to 3 of the information table are name, type, width and height, with the value in
        // column 1; for 33 × 17 they read "33px" and "17px".
        QCOMPARE(table->item(2, 1)->text(), QString("%1px").arg(width));
        QCOMPARE(table->item(3, 1)->text(), QString("%1px").arg(height));
        // fileName is a std::string in the local 8-bit encoding, hence the comparison through
        // QFile::encodeName.
        QCOMPARE(document->fileName(), QFile::encodeName(path).toStdString());
        // A grey file still gives the three-channel picture the engine expects.
        auto* input = qobject_cast<ImageWidget*>(tabs->widget(0));
        QVERIFY(input);
        QVERIFY(!input->hasResult());
        QVERIFY(!input->isRunning());
    } else {
        QVERIFY(!loaded);
        QCOMPARE(answerer.boxes().size(), std::size_t(1));
        const DialogAnswerer::Box& box = answerer.boxes()[0];
        QCOMPARE(box.title, boxTitle);
        // Each search starts where the last part was found, so the parts must appear in the listed
        // order.
        qsizetype from = 0;
        for (QString part : boxSays) {
            // The box shows the path with native separators, so the expectation is converted the
            // same way; on Unix it is unchanged.
            part.replace("$PATH", QDir::toNativeSeparators(path));
            from = box.text.indexOf(part, from);
            QVERIFY2(from >= 0, qPrintable(QString("\"%1\" not in \"%2\"").arg(part, box.text)));
        }
        // Order alone is not enough: the first sentence must open the text.
        QVERIFY(box.text.startsWith(boxSays[0]));
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.parent, document);
        QCOMPARE(tabs->count(), 0);
        QVERIFY(document->fileName().empty());
        // A refused load may leave the width cell absent or blank; either passes.
        QVERIFY(table->item(2, 1) == nullptr || table->item(2, 1)->text().isEmpty());
    }
}

void DocumentTest::refusedFileLeavesNoSubWindow()
{
    // Its own main window rather than m_window, so the count of sub-windows below covers only this
    // attempt.
    MainWindow window;
    window.show();
    const QString path = m_dir->filePath("notes.png");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("plain text\n");
    file.close();

    DialogAnswerer answerer;
    // A null return with no sub-window and no SubMainWindow child means the refused document is
    // not left half-built in the area.
    QVERIFY(window.openImage(path) == nullptr);
    QCOMPARE(answerer.boxes().size(), std::size_t(1));
    auto* area = window.findChild<QMdiArea*>("mdiArea");
    QVERIFY(area);
    QCOMPARE(area->subWindowList().size(), 0);
    QVERIFY(window.findChildren<SubMainWindow*>().isEmpty());
}

void DocumentTest::nameAndType_data()
{
    QTest::addColumn<QString>("subdirectory");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("type");

    // Type is the text after the last dot, lower-cased ("Photo.JPG" gives "jpg"); no dot in the
    // name gives "unknown", even if a directory has one, and a trailing dot gives an empty type.
    QTest::newRow("upper-case extension") << "" << "Photo.JPG" << "jpg";
    QTest::newRow("no dot") << "" << "snapshot" << "unknown";
    QTest::newRow("dot only in a directory") << "holiday.2024" << "snapshot" << "unknown";
    QTest::newRow("two dots: the last counts") << "" << "scan.final.Png" << "png";
    QTest::newRow("dot at the end") << "" << "odd." << "";
}

void DocumentTest::nameAndType()
{
    QFETCH(QString, subdirectory);
    QFETCH(QString, fileName);
    QFETCH(QString, type);

    QDir dir(m_dir->path());
    if (!subdirectory.isEmpty()) {
        QVERIFY(dir.mkdir(subdirectory));
        QVERIFY(dir.cd(subdirectory));
    }
    const QString path = dir.filePath(fileName);
    writeTestImage(path, 20, 10); // the reader goes by the content, not the name

    QMdiSubWindow window;
    auto* document = new SubMainWindow;
    window.setWidget(document);
    QVERIFY(document->loadImage(path));
    auto* table = document->findChild<QTableWidget*>("tbl_info");
    QCOMPARE(table->item(0, 0)->text(), QString("Name"));
    QCOMPARE(table->item(1, 0)->text(), QString("Type"));
    QCOMPARE(table->item(0, 1)->text(), fileName);
    QCOMPARE(table->item(1, 1)->text(), type);
}

void DocumentTest::freshPanelShowsStartValues()
{
    // A document with no image and no main window is enough to read the panel's start values.
    SubMainWindow document;
    QCOMPARE(document.findChild<QDoubleSpinBox*>("dsb_alpha")->text(), QString("0.020"));
    QCOMPARE(document.findChild<QComboBox*>("cmb_beta")->currentText(), QString("2 (default)"));
    QCOMPARE(document.findChild<QDoubleSpinBox*>("dsb_sigmaS")->text(), QString("4.00"));
    QCOMPARE(document.findChild<QDoubleSpinBox*>("dsb_sigmaR")->text(), QString("0.10"));
    QVERIFY(!document.findChild<QCheckBox*>("chb_bilateral")->isChecked());

    const SmoothingJob job = document.currentJob();
    // QCOMPARE on floats compares fuzzily, so 0.02f against the value derived from the slider
    // passes despite rounding.
    QCOMPARE(job.parameters.lambda, 0.02f);
    QCOMPARE(job.parameters.kappa, 2.0f);
    QCOMPARE(job.parameters.useBilateral, false);
    QCOMPARE(job.parameters.sigmaS, 4.0f);
    QCOMPARE(job.parameters.sigmaR, 0.1f);
    QCOMPARE(document.zoomFactor(), 1.0f);
    QCOMPARE(document.runCount(), 0);
}

void DocumentTest::alphaSliderMapsToLambda_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("label");
    QTest::addColumn<float>("lambda");

    // Slider position p gives λ = p / 1000 over 5 to 100, shown with three decimals; setValue
    // clamps outside that range, so 0 becomes 5 (0.005) and 500 becomes 100 (0.100).
    QTest::newRow("lowest") << 5 << "0.005" << 0.005f;
    QTest::newRow("highest") << 100 << "0.100" << 0.1f;
    QTest::newRow("middle") << 47 << "0.047" << 0.047f;
    QTest::newRow("below the range clamps") << 0 << "0.005" << 0.005f;
    QTest::newRow("above the range clamps") << 500 << "0.100" << 0.1f;
}

void DocumentTest::alphaSliderMapsToLambda()
{
    QFETCH(int, position);
    QFETCH(QString, label);
    QFETCH(float, lambda);

    SubMainWindow document;
    document.findChild<QSlider*>("hsl_alpha")->setValue(position);
    QCOMPARE(document.findChild<QDoubleSpinBox*>("dsb_alpha")->text(), label);
    QCOMPARE(document.currentJob().parameters.lambda, lambda);
}

void DocumentTest::alphaArrowKeyStepsByThousandth()
{
    SubMainWindow document;
    auto* slider = document.findChild<QSlider*>("hsl_alpha");
    // One arrow step is one slider unit, 0.001 of λ: 20 goes to 21, then two Left presses bring it
    // to 19.
    QTest::keyClick(slider, Qt::Key_Right);
    QCOMPARE(document.currentJob().parameters.lambda, 0.021f);
    QTest::keyClick(slider, Qt::Key_Left);
    QTest::keyClick(slider, Qt::Key_Left);
    QCOMPARE(document.currentJob().parameters.lambda, 0.019f);
    QCOMPARE(document.findChild<QDoubleSpinBox*>("dsb_alpha")->text(), QString("0.019"));
}

void DocumentTest::sigmaSlidersMapToSigmas_data()
{
    QTest::addColumn<QString>("slider");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("label");
    QTest::addColumn<float>("sigmaS");
    QTest::addColumn<float>("sigmaR");

    // Both sigma sliders divide by 100: σs over 0 to 500, σr over 0 to 100; the other sigma keeps
    // its start value, 4.0 or 0.1.
    QTest::newRow("sigma s at 0") << "hsl_sigmaS" << 0 << "0.00" << 0.0f << 0.1f;
    QTest::newRow("sigma s at its end") << "hsl_sigmaS" << 500 << "5.00" << 5.0f << 0.1f;
    QTest::newRow("sigma s in between") << "hsl_sigmaS" << 123 << "1.23" << 1.23f << 0.1f;
    QTest::newRow("sigma r at 0") << "hsl_sigmaR" << 0 << "0.00" << 4.0f << 0.0f;
    QTest::newRow("sigma r at its end") << "hsl_sigmaR" << 100 << "1.00" << 4.0f << 1.0f;
    QTest::newRow("sigma r in between") << "hsl_sigmaR" << 37 << "0.37" << 4.0f << 0.37f;
}

void DocumentTest::sigmaSlidersMapToSigmas()
{
    QFETCH(QString, slider);
    QFETCH(int, position);
    QFETCH(QString, label);
    QFETCH(float, sigmaS);
    QFETCH(float, sigmaR);

    SubMainWindow document;
    document.findChild<QSlider*>(slider)->setValue(position);
    const QString box = slider == "hsl_sigmaS" ? "dsb_sigmaS" : "dsb_sigmaR";
    QCOMPARE(document.findChild<QDoubleSpinBox*>(box)->text(), label);
    QCOMPARE(document.currentJob().parameters.sigmaS, sigmaS);
    QCOMPARE(document.currentJob().parameters.sigmaR, sigmaR);
}

void DocumentTest::numberBoxesTakeWhatTheEngineTakes_data()
{
    QTest::addColumn<QString>("name"); // of the parameter, as in the boxes' names
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("value"); // what the next run gets
    QTest::addColumn<int>("slider");   // where the slider then stands
    QTest::addColumn<QString>("shown");

    // The λ box takes finer values than the slider: 0.0205 puts the slider at 21, 250 pins it at
    // the top (100), and 0.000001 pins it at the bottom (5); the box shows at least three decimals
    // and more when the value needs them.
    QTest::newRow("λ between two slider steps") << "alpha" << "0.0205" << 0.0205 << 21 << "0.0205";
    QTest::newRow("λ far above the slider") << "alpha" << "250" << 250.0 << 100 << "250.000";
    QTest::newRow("λ at the top") << "alpha" << "99999.99" << 99999.99 << 100 << "99999.990";
    QTest::newRow("λ near 0") << "alpha" << "0.000001" << 0.000001 << 5 << "0.000001";
    // Not above 0: refused, the value stays.
    QTest::newRow("λ of 0") << "alpha" << "0" << 0.02 << 20 << "0.020";
    QTest::newRow("σs above the slider") << "sigmaS" << "7.5" << 7.5 << 500 << "7.50";
    QTest::newRow("σs of 0") << "sigmaS" << "0" << 0.0 << 0 << "0.00";
    // 0.005 is half a slider step of σr, and the slider stands at 1.
    QTest::newRow("σr between two slider steps") << "sigmaR" << "0.005" << 0.005 << 1 << "0.005";
    QTest::newRow("σr above the slider") << "sigmaR" << "2" << 2.0 << 100 << "2.00";
}

void DocumentTest::numberBoxesTakeWhatTheEngineTakes()
{
    QFETCH(QString, name);
    QFETCH(QString, typed);
    QFETCH(double, value);
    QFETCH(int, slider);
    QFETCH(QString, shown);

    SubMainWindow document;
    document.show();
    // Ticking the pre-filter enables the sigma boxes, so all three parameters can be typed into.
    QTest::mouseClick(document.findChild<QCheckBox*>("chb_bilateral"), Qt::LeftButton);
    auto* box = document.findChild<QDoubleSpinBox*>("dsb_" + name);
    QVERIFY(box && box->isEnabled());
    const SmoothingJob before = document.currentJob();

    // Selecting all first makes the typed text replace the old value, and Return commits it.
    box->setFocus();
    box->selectAll();
    QTest::keyClicks(box, typed);
    QTest::keyClick(box, Qt::Key_Return);

    quenza::SmoothingParameters expected = before.parameters;
    // A reference to the one field under test, so every other field must equal its value from
    // before the edit.
    float& field = name == "alpha" ? expected.lambda : name == "sigmaS" ? expected.sigmaS : expected.sigmaR;
    field = float(value);
    const quenza::SmoothingParameters got = document.currentJob().parameters;
    QCOMPARE(got.lambda, expected.lambda);
    QCOMPARE(got.kappa, expected.kappa);
    QCOMPARE(got.sigmaS, expected.sigmaS);
    QCOMPARE(got.sigmaR, expected.sigmaR);
    QCOMPARE(document.findChild<QSlider*>("hsl_" + name)->value(), slider);
    QCOMPARE(box->text(), shown);
    // Whatever the box takes, a run takes too.
    QVERIFY(!quenza::findParameterProblem(got));

    // Moving the slider brings the box back into step.
    auto* bar = document.findChild<QSlider*>("hsl_" + name);
    // The minimum plus three steps: λ 5 + 3 = 8 gives 0.008, a sigma 0 + 3 gives 0.03, hence the
    // two divisors.
    bar->setValue(bar->minimum() + 3);
    QCOMPARE(box->value(), double(bar->value()) / (name == "alpha" ? 1000.0 : 100.0));
}

void DocumentTest::kappaListMapsToKappa_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("text");
    QTest::addColumn<float>("kappa");

    // The list holds exactly four choices; row 1, "2 (default)", is the start value.
    QTest::newRow("1.05") << 0 << "1.05" << 1.05f;
    QTest::newRow("2") << 1 << "2 (default)" << 2.0f;
    QTest::newRow("4") << 2 << "4" << 4.0f;
    QTest::newRow("8") << 3 << "8" << 8.0f;
}

void DocumentTest::kappaListMapsToKappa()
{
    QFETCH(int, index);
    QFETCH(QString, text);
    QFETCH(float, kappa);

    SubMainWindow document;
    auto* list = document.findChild<QComboBox*>("cmb_beta");
    QCOMPARE(list->count(), 4);
    // Go elsewhere first so that every row really changes the index.
    list->setCurrentIndex(index == 3 ? 0 : 3);
    list->setCurrentIndex(index);
    QCOMPARE(list->currentText(), text);
    QCOMPARE(document.currentJob().parameters.kappa, kappa);
}

void DocumentTest::bilateralBoxEnablesSigmaControlsAndKeepsValues()
{
    SubMainWindow document;
    document.show();
    const char* sigmaControls[] = {"lbl_sigmaS", "hsl_sigmaS", "dsb_sigmaS",
                                   "lbl_sigmaR", "hsl_sigmaR", "dsb_sigmaR"};
    auto check = [&](bool enabled) {
        for (const char* name : sigmaControls) {
            auto* w = document.findChild<QWidget*>(name);
            QVERIFY2(w, name);
            QVERIFY2(w->isEnabled() == enabled, name);
        }
    };
    auto* box = document.findChild<QCheckBox*>("chb_bilateral");
    // Greyed at the start because the pre-filter is off by default.
    check(false);

    QTest::mouseClick(box, Qt::LeftButton);
    check(true);
    QCOMPARE(document.currentJob().parameters.useBilateral, true);
    // 250 gives σs 2.5 and 30 gives σr 0.3, the values checked after the box is unticked.
    document.findChild<QSlider*>("hsl_sigmaS")->setValue(250);
    document.findChild<QSlider*>("hsl_sigmaR")->setValue(30);

    QTest::mouseClick(box, Qt::LeftButton);
    check(false);
    QCOMPARE(document.currentJob().parameters.useBilateral, false);
    // Greyed out, not reset: the values come back with the box.
    QCOMPARE(document.currentJob().parameters.sigmaS, 2.5f);
    QCOMPARE(document.currentJob().parameters.sigmaR, 0.3f);
    QTest::mouseClick(box, Qt::LeftButton);
    check(true);
    QCOMPARE(document.findChild<QDoubleSpinBox*>("dsb_sigmaS")->text(), QString("2.50"));
    QCOMPARE(document.currentJob().parameters.sigmaS, 2.5f);
    QCOMPARE(document.currentJob().parameters.sigmaR, 0.3f);
}

void DocumentTest::processorFollowsClicks()
{
    SubMainWindow document; // GPU available: GPU preselected
    document.show();
    auto* cpu = document.findChild<QRadioButton*>("rdb_cpu");
    auto* gpu = document.findChild<QRadioButton*>("rdb_gpu");
    QCOMPARE(document.currentJob().device == quenza::Device::Cpu, false);
    QTest::mouseClick(cpu, Qt::LeftButton);
    QCOMPARE(document.currentJob().device == quenza::Device::Cpu, true);
    // Clicking the radio button that is already checked keeps CPU chosen.
    QTest::mouseClick(cpu, Qt::LeftButton);
    QCOMPARE(document.currentJob().device == quenza::Device::Cpu, true);
    QTest::mouseClick(gpu, Qt::LeftButton);
    QCOMPARE(document.currentJob().device == quenza::Device::Cpu, false);
}

void DocumentTest::resultTabsAreNumberedAcrossRunsAndProcessors()
{
    // 64 × 48 by default, small enough for the CPU runs below to finish quickly.
    SubMainWindow* document = openDocument();
    QVERIFY(document);
    auto* tabs = document->findChild<QTabWidget*>("tabs");
    auto* run = document->findChild<QPushButton*>("btn_run");
    auto* cpu = document->findChild<QRadioButton*>("rdb_cpu");
    auto* gpu = document->findChild<QRadioButton*>("rdb_gpu");

    QTest::mouseClick(cpu, Qt::LeftButton);
    for (int n = 1; n <= 3; ++n) {
        // Each click adds a result tab at once and makes it current, before the run finishes; tab
        // n is "Result<n> - CPU".
        QTest::mouseClick(run, Qt::LeftButton);
        QCOMPARE(tabs->count(), n + 1);
        QCOMPARE(tabs->currentIndex(), n);
        QCOMPARE(tabs->tabText(n), QString("Result%1 - CPU").arg(n));
    }
    QTest::mouseClick(gpu, Qt::LeftButton);
    QTest::mouseClick(run, Qt::LeftButton);
    QCOMPARE(tabs->tabText(tabs->currentIndex()), QString("Result4 - GPU"));

    // Numbers are never reused, not even after closing a tab.
    QMetaObject::invokeMethod(tabs, "tabCloseRequested", Q_ARG(int, 2));
    QCOMPARE(tabs->count(), 4);
    QTest::mouseClick(cpu, Qt::LeftButton);
    QTest::mouseClick(run, Qt::LeftButton);
    // The counter goes on from 4 to 5 even though Result2 is gone.
    QCOMPARE(tabs->tabText(tabs->currentIndex()), QString("Result5 - CPU"));
    const QStringList expected = {"Input", "Result1 - CPU", "Result3 - CPU", "Result4 - GPU",
                                  "Result5 - CPU"};
    for (int i = 0; i < tabs->count(); ++i)
        QCOMPARE(tabs->tabText(i), expected[i]);

    // Each run carries the panel's values at the moment Run was pressed.
    auto* last = qobject_cast<ImageWidget*>(tabs->widget(4));
    QVERIFY(last);
    QCOMPARE(last->job().device == quenza::Device::Cpu, true);
    // A job also records the document's file name, taken when Run was pressed.
    QCOMPARE(last->job().fileName, document->fileName());
    auto* gpuRun = qobject_cast<ImageWidget*>(tabs->widget(3));
    QCOMPARE(gpuRun->job().device == quenza::Device::Cpu, false);

    // Let the CPU runs finish so the test ends quietly.
    for (int i = 1; i < tabs->count(); ++i) {
        auto* page = qobject_cast<ImageWidget*>(tabs->widget(i));
        QTRY_VERIFY_WITH_TIMEOUT(!page->isRunning(), 120000);
    }
}

void DocumentTest::inputTabCannotBeClosed()
{
    SubMainWindow* document = openDocument();
    auto* tabs = document->findChild<QTabWidget*>("tabs");
    auto* run = document->findChild<QPushButton*>("btn_run");
    QTest::mouseClick(run, Qt::LeftButton);
    // After the move, Input is at index 1 and the result at 0.
    tabs->tabBar()->moveTab(0, 1); // "Input" is known by its text, wherever it is
    QCOMPARE(tabs->tabText(1), QString("Input"));
    // Nor does it offer a button that would do nothing; a result's tab has one.
    for (const QTabBar::ButtonPosition side : {QTabBar::LeftSide, QTabBar::RightSide})
        QCOMPARE(tabs->tabBar()->tabButton(1, side), nullptr);
    QVERIFY(tabs->tabBar()->tabButton(0, QTabBar::LeftSide)
            || tabs->tabBar()->tabButton(0, QTabBar::RightSide));
    // The close request for Input is ignored, so two tabs remain; closing the result at index 0
    // then leaves Input alone.
    QMetaObject::invokeMethod(tabs, "tabCloseRequested", Q_ARG(int, 1));
    QCOMPARE(tabs->count(), 2);
    QMetaObject::invokeMethod(tabs, "tabCloseRequested", Q_ARG(int, 0));
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->tabText(0), QString("Input"));
}

// QTEST_MAIN supplies main(), and the .moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_MAIN(DocumentTest)
#include "tst_document.moc"
