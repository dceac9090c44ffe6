// Which processors the program may offer, decided once at start-up.
#pragma once

// True when the GPU choice may be offered. Set at start-up from the CUDA probe,
// cleared by the main window when the FFT library could not be bound; read by
// every new document window. Written before the windows exist, so no locking.
extern bool gpuAvailable;

// True when a CUDA device answered but the FFT library could not be bound.
extern bool cufftMissing;
