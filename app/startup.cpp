#include "app/startup.h"

#include "document/processorflags.h"
#include "quenza/devices.h"

void probeGpu(bool (*detectDevice)(), bool (*loadFftLibrary)())
{
    if (!detectDevice)
        detectDevice = quenza::detectCudaDevice;
    if (!loadFftLibrary)
        loadFftLibrary = quenza::loadCufftLibrary;
    gpuAvailable = detectDevice();
    // Without a device the library is not even tried, so its absence is no news.
    cufftMissing = gpuAvailable && !loadFftLibrary();
}
