/*
 * Keeps the start-up probe's result in one file-level value and turns it into the sentence shown
 * when the GPU cannot be chosen.
 */
#include "document/gpusupport.h"

#include "quenza/devices.h"

#include <QCoreApplication>

namespace {

// Until setGpuSupport is called, the GPU counts as unavailable.
GpuSupport g_support = GpuSupport::NoDevice;

} // namespace

GpuSupport gpuSupport()
{
    return g_support;
}

void setGpuSupport(GpuSupport support)
{
    g_support = support;
}

QString gpuUnavailableReason()
{
    switch (g_support) {
    case GpuSupport::Available:
        return QString();
    case GpuSupport::NoDevice:
        return QCoreApplication::translate(
            "SubMainWindow", "No graphics card with CUDA was found when the program started: "
                             "runs use the CPU.");
    // %1 is filled with the engine's name for the FFT library.
    case GpuSupport::NoFftLibrary:
        return QCoreApplication::translate(
                   "SubMainWindow", "The graphics card supports CUDA, but its FFT library %1 "
                                    "could not be loaded when the program started: runs use "
                                    "the CPU.")
            .arg(QString::fromStdString(quenza::cufftLibraryName()));
    }
    // Reached only for a value that is none of the three enumerators.
    return QString();
}
