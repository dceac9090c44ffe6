// What the desktop program's view benchmarks share: a sample photo scaled to the
// size asked for, the process's resident memory, answers to the program's
// modal boxes, and the timing of a change through to the picture painted.
#pragma once

#include "app/mainwindow.h"
#include "document/dialogs.h"
#include "document/gpusupport.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QWidget>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <string>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace viewbench {

// coffee.png scaled to width × height, written as a PNG in the temporary folder.
inline std::string writePhoto(int width, int height, const char* tag)
{
    const std::string path = (std::filesystem::temp_directory_path()
                              / ("quenza-bench-" + std::string(tag) + "-"
                                 + std::to_string(::getpid()) + ".png"))
                                 .string();
    cv::Mat source = cv::imread(QUENZA_SAMPLES_DIR "/coffee.png", cv::IMREAD_COLOR);
    cv::resize(source, source, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    cv::imwrite(path, source, {cv::IMWRITE_PNG_COMPRESSION, 1});
    return path;
}

// Resident memory of this process, MiB, after the C library has handed back
// what it keeps of freed memory (so that only what the program holds counts).
inline double residentMiB()
{
    ::malloc_trim(0);
    long pages = 0;
    long resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Answers every message box with Ok while alive (the start-up warning).
class AnswerBoxes {
public:
    AnswerBoxes() : m_scope([](QDialog& dialog) {
        return qobject_cast<QMessageBox*>(&dialog) ? int(QMessageBox::Ok) : int(QDialog::Rejected);
    }) {}

private:
    dialogs::RunnerScope m_scope;
};

// Processor time of the whole process (all its threads), seconds.
inline double processorSeconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Wall-clock and processor seconds from calling `change` until `window` is
// painted with its outcome: the change, the events it posted (layouts, scroll
// bars) and a paint of the whole window. On a machine others share, the wall
// time waits for the cores too; the processor time does not.
struct Cost {
    double wall = 0.0;
    double processor = 0.0;
};

template <typename Change>
Cost timeToPainted(QWidget& window, Change change)
{
    const double processor = processorSeconds();
    QElapsedTimer clock;
    clock.start();
    change();
    QCoreApplication::sendPostedEvents();
    window.repaint();
    return {double(clock.nsecsElapsed()) / 1e9, processorSeconds() - processor};
}

inline void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// A shown main window of 1920 × 1200 whose runs go to the CPU (its warning
// that there is no GPU answered).
inline std::unique_ptr<MainWindow> cpuOnlyMainWindow()
{
    setGpuSupport(GpuSupport::NoDevice);
    std::unique_ptr<MainWindow> window;
    {
        AnswerBoxes answers;
        window = std::make_unique<MainWindow>();
    }
    window->resize(1920, 1200);
    window->show();
    settle();
    return window;
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double maximum(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

} // namespace viewbench
