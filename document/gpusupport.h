// Whether the program may offer the GPU: one value, decided once at start-up.
#pragma once

#include <QString>

// What the start-up probe found.
enum class GpuSupport {
    Available,    // a CUDA device answered and the FFT library is bound
    NoDevice,     // no CUDA device answered (the FFT library was not even tried)
    NoFftLibrary, // a device answered but the FFT library could not be bound
};

// The probe's outcome. Set by probeGpu (app/startup.h) before any window exists
// and only read afterwards, by the main window (which warns once) and by every
// document window (which offers the GPU or greys it out), so it needs no lock.
// NoDevice until set. Tests set it for the case they look at.
GpuSupport gpuSupport();
void setGpuSupport(GpuSupport support);

// True when the GPU choice may be offered.
inline bool gpuAvailable()
{
    return gpuSupport() == GpuSupport::Available;
}

// Why the GPU cannot be chosen, in one sentence for the greyed-out choice's
// tool tip; empty when it can.
QString gpuUnavailableReason();
