// Zooming and panning a result with Compare on: the time from a zoom step or a
// pan to the window painted, at every zoom from Fit to the top, and the
// process's resident memory at the top zoom against Fit. A photo of SIDE × SIDE
// (2048 by default) in the real document window on Qt's offscreen platform,
// its picture area VIEW_W × VIEW_H (1600 × 1000). Prints figures only; it
// asserts nothing.
//
//     quenza_bench_zoom [SIDE [VIEW_W VIEW_H]]
#include "document/gpusupport.h"
#include "document/submainwindow.h"
#include "view/imagewidget.h"
#include "view_bench_support.h"

#include <QAbstractScrollArea>
#include <QPushButton>
#include <QScrollBar>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int side = argc > 1 ? std::max(64, std::atoi(argv[1])) : 2048;
    const QSize view(argc > 3 ? std::atoi(argv[2]) : 1600, argc > 3 ? std::atoi(argv[3]) : 1000);

    const std::string photo = viewbench::writePhoto(side, side, "zoom");
    setGpuSupport(GpuSupport::NoDevice);
    SubMainWindow document;
    if (!document.loadImage(QString::fromStdString(photo)))
        return 1;
    document.resize(view + QSize(400, 200));
    document.show();
    viewbench::settle();

    // A result to compare with the input, on the CPU.
    document.findChild<QPushButton*>("btn_run")->click();
    ImageWidget* page = document.currentPage();
    while (page->isRunning())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!page->hasResult())
        return 1;

    // The picture area made VIEW_W × VIEW_H.
    auto* area = page->findChild<QAbstractScrollArea*>("scr_img");
    for (int i = 0; i < 3; ++i) {
        document.resize(document.size() + view - area->maximumViewportSize());
        viewbench::settle();
    }
    const QSize room = area->maximumViewportSize();

    auto* fit = page->findChild<QPushButton*>("btn_fit");
    auto* compare = page->findChild<QPushButton*>("btn_compare");
    auto* zoomIn = page->findChild<QPushButton*>("btn_zoomIn");
    fit->click();
    viewbench::settle();
    const double fitMiB = viewbench::residentMiB();
    compare->click();
    viewbench::settle();
    const double fitCompareMiB = viewbench::residentMiB();

    std::printf("zoom and pan, %dx%d photo and its result, Compare on, picture area %dx%d\n",
                side, side, room.width(), room.height());
    std::printf("%10s %14s %14s\n", "zoom", "zoom step s", "pan s");
    std::vector<double> steps;
    std::vector<double> pans;
    auto pan = [&] {
        // Across and down by a fifth of the view, as a drag or the scroll bars do.
        QScrollBar* h = area->horizontalScrollBar();
        QScrollBar* v = area->verticalScrollBar();
        h->setValue(h->value() + (h->value() + room.width() / 5 <= h->maximum() ? 1 : -1)
                                     * room.width() / 5);
        v->setValue(v->value() + (v->value() + room.height() / 5 <= v->maximum() ? 1 : -1)
                                     * room.height() / 5);
    };
    pans.push_back(viewbench::timeToPainted(document, pan));
    std::printf("%9.3fx %14s %14.4f\n", double(page->zoomFactor()), "(fit)", pans.back());
    while (zoomIn->isEnabled()) {
        steps.push_back(viewbench::timeToPainted(document, [&] { zoomIn->click(); }));
        pans.push_back(viewbench::timeToPainted(document, pan));
        std::printf("%9.3fx %14.4f %14.4f\n", double(page->zoomFactor()), steps.back(), pans.back());
    }
    viewbench::settle();
    const double topMiB = viewbench::residentMiB();

    std::remove(photo.c_str());
    std::printf("zoom step: median %.4f s, max %.4f s; pan: median %.4f s, max %.4f s\n",
                viewbench::median(steps), viewbench::maximum(steps), viewbench::median(pans),
                viewbench::maximum(pans));
    std::printf("resident: %.0f MiB at Fit, %.0f MiB at Fit with Compare, %.0f MiB at %.2fx with "
                "Compare: %+.0f MiB over Fit\n",
                fitMiB, fitCompareMiB, topMiB, double(page->zoomFactor()), topMiB - fitMiB);
    return 0;
}
