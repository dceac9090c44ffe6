// Zooming and panning a result with Compare on: the time from a zoom step or a
// pan to the window painted (wall clock, and the process's processor time), at
// every zoom from Fit to the top, each the median of five tries, and the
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
    std::printf("%10s %22s %22s\n", "zoom", "zoom step s (cpu)", "pan s (cpu)");
    std::vector<double> steps;
    std::vector<double> stepsCpu;
    std::vector<double> pans;
    std::vector<double> pansCpu;
    auto pan = [&] {
        // Across and down by a fifth of the view, as a drag or the scroll bars do.
        QScrollBar* h = area->horizontalScrollBar();
        QScrollBar* v = area->verticalScrollBar();
        h->setValue(h->value() + (h->value() + room.width() / 5 <= h->maximum() ? 1 : -1)
                                     * room.width() / 5);
        v->setValue(v->value() + (v->value() + room.height() / 5 <= v->maximum() ? 1 : -1)
                                     * room.height() / 5);
    };
    // Each figure is the median of kRepeats tries at that zoom, so that a busy
    // moment of the machine does not pass for the program's cost.
    constexpr int kRepeats = 5;
    auto measure = [&](auto before, auto change, std::vector<double>& wall,
                       std::vector<double>& cpu) {
        std::vector<double> w;
        std::vector<double> c;
        for (int i = 0; i < kRepeats; ++i) {
            before();
            viewbench::timeToPainted(document, [] {});
            const viewbench::Cost cost = viewbench::timeToPainted(document, change);
            w.push_back(cost.wall);
            c.push_back(cost.processor);
        }
        wall.push_back(viewbench::median(w));
        cpu.push_back(viewbench::median(c));
    };
    const auto nothing = [] {};
    measure(nothing, pan, pans, pansCpu);
    std::printf("%9.3fx %22s %8.4f (%.4f)\n", double(page->zoomFactor()), "(fit)", pans.back(),
                pansCpu.back());
    // A step in, timed, from the factor one step below.
    auto* zoomOut = page->findChild<QPushButton*>("btn_zoomOut");
    bool first = true;
    while (zoomIn->isEnabled()) {
        measure([&] {
                    if (!first)
                        zoomOut->click();
                    first = false;
                },
                [&] { zoomIn->click(); }, steps, stepsCpu);
        first = true;
        measure(nothing, pan, pans, pansCpu);
        std::printf("%9.3fx %13.4f (%.4f) %13.4f (%.4f)\n", double(page->zoomFactor()),
                    steps.back(), stepsCpu.back(), pans.back(), pansCpu.back());
    }
    viewbench::settle();
    const double topMiB = viewbench::residentMiB();

    std::remove(photo.c_str());
    std::printf("zoom step: median %.4f s, max %.4f s (processor: median %.4f s, max %.4f s)\n",
                viewbench::median(steps), viewbench::maximum(steps), viewbench::median(stepsCpu),
                viewbench::maximum(stepsCpu));
    std::printf("pan: median %.4f s, max %.4f s (processor: median %.4f s, max %.4f s)\n",
                viewbench::median(pans), viewbench::maximum(pans), viewbench::median(pansCpu),
                viewbench::maximum(pansCpu));
    std::printf("resident: %.0f MiB at Fit, %.0f MiB at Fit with Compare, %.0f MiB at %.2fx with "
                "Compare: %+.0f MiB over Fit\n",
                fitMiB, fitCompareMiB, topMiB, double(page->zoomFactor()), topMiB - fitMiB);
    return 0;
}
