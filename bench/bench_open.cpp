// Opening a camera-size photo: the time from Load Image to the first picture
// painted in the main window, against the bare read of the same file (header,
// bytes, decoding) in the same process; the difference is what the program adds
// to the read. A photo of WIDTH × HEIGHT (6000 × 4000 by default), REPEATS
// opens (3), on Qt's offscreen platform. Prints figures only; it asserts nothing.
//
//     quenza_bench_open [WIDTH HEIGHT [REPEATS]]
#include "app/mainwindow.h"
#include "document/submainwindow.h"
#include "quenza/image_file.h"
#include "view/imagewidget.h"
#include "view_bench_support.h"

#include <QMdiArea>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int width = argc > 2 ? std::atoi(argv[1]) : 6000;
    const int height = argc > 2 ? std::atoi(argv[2]) : 4000;
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

    const std::string photo = viewbench::writePhoto(width, height, "open");
    const std::unique_ptr<MainWindow> window = viewbench::cpuOnlyMainWindow();
    auto* area = window->findChild<QMdiArea*>("mdiArea");

    std::vector<double> opens;
    std::vector<double> openCpu;
    std::vector<double> reads;
    double zoom = 0.0;
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer clock;
        clock.start();
        const quenza::ImageFileRead read = quenza::readImageFile(photo);
        reads.push_back(double(clock.nsecsElapsed()) / 1e9);
        if (!read.ok())
            return 1;

        SubMainWindow* document = nullptr;
        const viewbench::Cost cost = viewbench::timeToPainted(*window, [&] {
            document = window->openImage(QString::fromStdString(photo));
        });
        opens.push_back(cost.wall);
        openCpu.push_back(cost.processor);
        if (!document)
            return 1;
        zoom = document->currentPage()->zoomFactor();
        area->closeAllSubWindows();
        viewbench::settle();
    }
    std::remove(photo.c_str());

    const double open = viewbench::median(opens);
    const double read = viewbench::median(reads);
    std::printf("opening a %dx%d photo in a 1920x1200 main window, %d times\n", width, height,
                repeats);
    std::printf("Load Image to first picture painted: median %.3f s (max %.3f s; processor "
                "%.3f s), shown at %.3fx\n",
                open, viewbench::maximum(opens), viewbench::median(openCpu), double(zoom));
    std::printf("bare read of the file: median %.3f s; the program adds %.3f s\n", read,
                open - read);
    return 0;
}
