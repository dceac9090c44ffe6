// The start-up probe that decides, once, whether the GPU path may be offered.
#pragma once

// Asks for a CUDA device and, only if one answers, binds the FFT library; sets
// gpuSupport() from the outcome. The two probes default to the engine's; tests
// hand in their own.
void probeGpu(bool (*detectDevice)() = nullptr, bool (*loadFftLibrary)() = nullptr);
