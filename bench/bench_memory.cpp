// What the desktop program holds for a camera-size photo: the process's resident
// memory with the photo open, after each of three runs one after the other (on
// the CPU, default settings), and once every result has been looked at with
// Compare on; with the wall time of each run and the peak. A photo of WIDTH ×
// HEIGHT (6000 × 4000 by default) in the main window on Qt's offscreen
// platform. Prints figures only; it asserts nothing.
//
//     quenza_bench_memory [WIDTH HEIGHT [RUNS]]
#include "app/mainwindow.h"
#include "document/submainwindow.h"
#include "view/imagewidget.h"
#include "view_bench_support.h"

#include <QPushButton>
#include <QTabWidget>

#include <cstdio>
#include <cstdlib>

namespace {

double peakMiB()
{
    double kib = 0;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            if (std::sscanf(line, "VmHWM: %lf", &kib) == 1)
                break;
        }
        std::fclose(status);
    }
    return kib / 1024.0;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int width = argc > 2 ? std::atoi(argv[1]) : 6000;
    const int height = argc > 2 ? std::atoi(argv[2]) : 4000;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

    const std::string photo = viewbench::writePhoto(width, height, "memory");
    const std::unique_ptr<MainWindow> window = viewbench::cpuOnlyMainWindow();
    const double emptyMiB = viewbench::residentMiB();

    SubMainWindow* document = window->openImage(QString::fromStdString(photo));
    if (!document)
        return 1;
    viewbench::settle();
    std::printf("a %dx%d photo in a 1920x1200 main window, %d runs on the CPU one after the "
                "other\n",
                width, height, runs);
    std::printf("resident: %.0f MiB before opening, %.0f MiB with the photo open\n", emptyMiB,
                viewbench::residentMiB());

    for (int i = 1; i <= runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        document->findChild<QPushButton*>("btn_run")->click();
        ImageWidget* page = document->currentPage();
        while (page->isRunning())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        viewbench::settle();
        std::printf("run %d: %s in %.1f s; resident %.0f MiB, peak so far %.0f MiB\n", i,
                    page->hasResult() ? "a result" : "FAILED", seconds, viewbench::residentMiB(),
                    peakMiB());
    }

    std::remove(photo.c_str());
    // Every result looked at, compared with the input, as a user goes through them.
    auto* tabs = document->findChild<QTabWidget*>("tabs");
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        viewbench::settle();
        auto* compare = tabs->widget(i)->findChild<QPushButton*>("btn_compare");
        if (compare->isEnabled() && !compare->isChecked())
            compare->click();
        window->repaint();
    }
    viewbench::settle();
    std::printf("after looking at every result with Compare on: resident %.0f MiB (peak %.0f "
                "MiB)\n",
                viewbench::residentMiB(), peakMiB());
    return 0;
}
