// Device names and what this machine offers: the start-up probe of the card and
// the binding of its FFT library.
#include "quenza/devices.h"

#include "engine/gpu/cufft_binding.h"
#include "engine/gpu/device_cuda.h"
#include "engine/gpu/processimage_gpu.h"

namespace quenza {

const char* deviceName(Device device)
{
    // Each name is also what parseDevice accepts.
    switch (device) {
    case Device::Cpu:
        return "cpu";
    case Device::Gpu:
        return "gpu";
    case Device::Emulated:
        return "emulated";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

std::optional<Device> parseDevice(const std::string& name)
{
    // Matching is exact and case-sensitive, so "CPU" gives nullopt.
    for (const Device device : {Device::Cpu, Device::Gpu, Device::Emulated}) {
        if (name == deviceName(device))
            return device;
    }
    return std::nullopt;
}

bool detectCudaDevice()
{
    // With the emulated device as the default, the card is never probed.
    return defaultGpuDevice() == GpuDevice::Emulated || gpu::cudaDeviceAnswers();
}

bool loadCufftLibrary()
{
    return defaultGpuDevice() == GpuDevice::Emulated || gpu::bindProcessCufft();
}

std::string cufftLibraryName() { return gpu::cufftCandidateFiles().front(); }

// An empty string means the device is usable. Cpu and Emulated always are. For the GPU, the card
// is checked before the library, so a missing card is what gets reported even when the library is
// missing too.
std::string deviceProblem(Device device)
{
    if (device != Device::Gpu || defaultGpuDevice() == GpuDevice::Emulated)
        return {};
    std::string why;
    if (!gpu::cudaDeviceAnswers(&why))
        return "no CUDA device is available (" + why + ")";
    if (!gpu::bindProcessCufft())
        return "the FFT library " + cufftLibraryName() + " cannot be loaded";
    return {};
}

std::vector<Device> availableDevices()
{
    std::vector<Device> devices;
    // The result keeps the order Cpu, Gpu, Emulated, and Cpu is always in it.
    for (const Device device : {Device::Cpu, Device::Gpu, Device::Emulated}) {
        if (deviceProblem(device).empty())
            devices.push_back(device);
    }
    return devices;
}

} // namespace quenza
