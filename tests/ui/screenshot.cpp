// Takes the README's screenshot: opens a sample photo in quenza-demo's main
// window, runs it, waits for the result and grabs the screen. Run it on an X
// display (docs/take-screenshot.sh starts a virtual one).
//
//     quenza_ui_screenshot PHOTO OUTPUT.png
#include "app/mainwindow.h"
#include "document/processorflags.h"
#include "document/submainwindow.h"
#include "uitestsupport.h"
#include "view/imagewidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QThread>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PHOTO OUTPUT.png\n", argv[0]);
        return 2;
    }
    initProgramResources();
    gpuAvailable = false;

    MainWindow* window = nullptr;
    {
        DialogAnswerer answerer; // the CPU-only warning at start-up
        window = new MainWindow;
    }
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    window->setGeometry(screen);
    window->show();

    SubMainWindow* document = window->openImage(QString::fromLocal8Bit(argv[1]));
    if (!document) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    auto* run = document->findChild<QPushButton*>("btn_run");
    auto* bilateral = document->findChild<QCheckBox*>("chb_bilateral");
    run->click();   // λ 0.020, κ 2
    bilateral->click();
    run->click();   // the same with the pre-filter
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
    for (int i = 0; i < 20; ++i) { // let the last frames reach the screen
        QCoreApplication::processEvents();
        QThread::msleep(20);
    }
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    const bool saved = shot.save(QString::fromLocal8Bit(argv[2]), "PNG");
    delete window;
    if (!saved) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
