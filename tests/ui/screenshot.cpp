// Takes the README's screenshots: opens a sample photo in quenza-demo's main
// window, runs it, waits for the result and grabs the screen; or, with --pan,
// opens the photo scaled up to 2048 × 2048, zooms in to 144 %, drags the picture
// to another part and grabs the screen; or, with --compare, turns the live preview
// on, moves the λ slider and shows the preview beside the input across the
// compare divider. Run it on an X display (docs/take-screenshot.sh starts a
// virtual one).
//
//     quenza_ui_screenshot [--pan | --compare] PHOTO OUTPUT.png
#include "app/mainwindow.h"
#include "document/gpusupport.h"
#include "document/submainwindow.h"
#include "uitestsupport.h"
#include "view/imagelabel.h"
#include "view/imagewidget.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstring>

namespace {

void letFramesReachTheScreen()
{
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(20);
    }
}

// A left-button drag across a page's picture, from and to viewport points, as
// the mouse would send it.
void dragPicture(ImageWidget* page, QPoint from, QPoint to)
{
    QWidget* viewport = page->findChild<QAbstractScrollArea*>("scr_img")->viewport();
    QWidget* target = viewport->childAt(from) ? viewport->childAt(from) : viewport;
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
        const QPointF global = viewport->mapToGlobal(QPointF(at));
        QMouseEvent event(type, target->mapFromGlobal(global), global, button, held,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    for (int i = 1; i <= 10; ++i)
        send(QEvent::MouseMove, from + (to - from) * i / 10, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const bool pan = argc == 4 && std::strcmp(argv[1], "--pan") == 0;
    const bool compare = argc == 4 && std::strcmp(argv[1], "--compare") == 0;
    if (argc != 3 && !pan && !compare) {
        std::fprintf(stderr, "usage: %s [--pan | --compare] PHOTO OUTPUT.png\n", argv[0]);
        return 2;
    }
    const char* photo = argv[argc - 2];
    const char* output = argv[argc - 1];
    initProgramResources();
    setGpuSupport(GpuSupport::NoDevice);

    // For --pan, a photo as large as the program takes, far larger than any tab.
    QTemporaryDir scratch;
    QString opened = QString::fromLocal8Bit(photo);
    if (pan) {
        const cv::Mat small = cv::imread(photo, cv::IMREAD_COLOR);
        cv::Mat large;
        if (!small.empty())
            cv::resize(small, large, cv::Size(2048, 2048), 0, 0, cv::INTER_CUBIC);
        opened = scratch.filePath("photo-2048.png");
        if (large.empty() || !cv::imwrite(QFile::encodeName(opened).toStdString(), large)) {
            std::fprintf(stderr, "cannot scale %s up\n", photo);
            return 1;
        }
    }

    MainWindow* window = nullptr;
    {
        DialogAnswerer answerer; // the CPU-only warning at start-up
        window = new MainWindow;
    }
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    window->setGeometry(screen);
    window->show();

    SubMainWindow* document = window->openImage(opened);
    if (!document) {
        std::fprintf(stderr, "cannot open %s\n", photo);
        return 1;
    }
    if (pan) {
        letFramesReachTheScreen();
        ImageWidget* page = document->currentPage();
        // The photo opens fitted: from 100 %, two steps in.
        page->zoomToActualSize();
        page->zoomIn();
        page->zoomIn();
        // From the middle of the photo down and left, where a sample portrait
        // has its badges: the picture follows the mouse up and to the right.
        QWidget* viewport = page->findChild<QAbstractScrollArea*>("scr_img")->viewport();
        const QPoint middle(viewport->width() / 2, viewport->height() / 2);
        const float z = page->zoomFactor();
        dragPicture(page, middle, middle + QPoint(int(170 * z), int(-500 * z)));
    }
    auto* run = document->findChild<QPushButton*>("btn_run");
    auto* bilateral = document->findChild<QCheckBox*>("chb_bilateral");
    if (compare) {
        document->findChild<QCheckBox*>("chb_livePreview")->click();
        document->findChild<QSlider*>("hsl_alpha")->setValue(60); // λ 0.060
        QElapsedTimer wait;
        wait.start();
        ImageWidget* preview = nullptr;
        while (!(preview && preview->hasResult()) && wait.elapsed() < 600000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(20);
            preview = document->currentPage();
        }
        preview->findChild<QPushButton*>("btn_compare")->click();
        auto* picture = preview->findChild<ImageLabel*>("lbl_img");
        picture->setDividerFraction(0.45);
    } else if (!pan) {
        run->click(); // λ 0.020, κ 2
        bilateral->click();
        run->click(); // the same with the pre-filter
    }
    auto* tabs = document->findChild<QTabWidget*>("tabs");

    QElapsedTimer clock;
    clock.start();
    auto busy = [&] {
        for (int i = 1; i < tabs->count(); ++i) {
            if (qobject_cast<ImageWidget*>(tabs->widget(i))->isRunning())
                return true;
        }
        return false;
    };
    while (busy() && clock.elapsed() < 600000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    letFramesReachTheScreen();
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    const bool saved = shot.save(QString::fromLocal8Bit(output), "PNG");
    delete window;
    if (!saved) {
        std::fprintf(stderr, "cannot write %s\n", output);
        return 1;
    }
    return 0;
}
