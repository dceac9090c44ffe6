// Live preview latency: from the last change of a slider to the picture for the
// new value shown in the Preview tab, on a photo of about a megapixel, on the
// CPU, the 150 ms rest included. Runs the real document window on Qt's
// offscreen platform. Prints figures only; it asserts nothing.
#include "document/gpusupport.h"
#include "document/submainwindow.h"
#include "view/imagewidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QSlider>
#include <QTabWidget>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace {

ImageWidget* previewOf(SubMainWindow& document)
{
    auto* tabs = document.findChild<QTabWidget*>("tabs");
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == QLatin1String("Preview"))
            return qobject_cast<ImageWidget*>(tabs->widget(i));
    }
    return nullptr;
}

// Runs the event loop until the preview shows a picture.
void waitForPicture(SubMainWindow& document)
{
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ImageWidget* preview = previewOf(document);
        if (preview && preview->hasResult())
            return;
        usleep(1000);
    }
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int side = argc > 1 ? std::max(64, std::atoi(argv[1])) : 1000;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;

    const std::string photo = (std::filesystem::temp_directory_path()
                               / ("quenza-bench-preview-" + std::to_string(::getpid()) + ".png"))
                                  .string();
    cv::Mat source = cv::imread(QUENZA_SAMPLES_DIR "/coffee.png", cv::IMREAD_COLOR);
    cv::resize(source, source, cv::Size(side, side), 0, 0, cv::INTER_CUBIC);
    cv::imwrite(photo, source);

    setGpuSupport(GpuSupport::NoDevice);
    SubMainWindow document;
    if (!document.loadImage(QString::fromStdString(photo)))
        return 1;
    document.resize(1200, 800);
    document.show();
    document.findChild<QCheckBox*>("chb_livePreview")->setChecked(true);
    waitForPicture(document);

    auto* slider = document.findChild<QSlider*>("hsl_alpha");
    std::vector<double> latencies;
    for (int i = 0; i < repeats; ++i) {
        // A short drag: a few values in a row, as a slider sends them.
        const int base = 20 + (i % 2) * 10;
        for (int step = 0; step < 4; ++step)
            slider->setValue(base + step);
        QElapsedTimer clock;
        clock.start();
        waitForPicture(document);
        latencies.push_back(double(clock.nsecsElapsed()) / 1e9);
    }
    std::remove(photo.c_str());

    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    std::printf("live preview, %dx%d photo, CPU, %ld cores, %d changes\n", side, side,
                sysconf(_SC_NPROCESSORS_ONLN), repeats);
    std::printf("last change to picture shown (150 ms rest included): median %.3f s, "
                "min %.3f s, max %.3f s\n",
                sorted[sorted.size() / 2], sorted.front(), sorted.back());
    return 0;
}
