#include "app/startup.h"

#include "document/gpusupport.h"
#include "quenza/devices.h"

void probeGpu(bool (*detectDevice)(), bool (*loadFftLibrary)())
{
    if (!detectDevice)
        detectDevice = quenza::detectCudaDevice;
    if (!loadFftLibrary)
        loadFftLibrary = quenza::loadCufftLibrary;
    // Without a device the library is not even tried, so its absence is no news.
    if (!detectDevice())
        setGpuSupport(GpuSupport::NoDevice);
    else if (!loadFftLibrary())
        setGpuSupport(GpuSupport::NoFftLibrary);
    else
        setGpuSupport(GpuSupport::Available);
}
