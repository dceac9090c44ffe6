// Device names and what this machine offers.
#include "quenza/devices.h"

namespace quenza {

const char* deviceName(Device device)
{
    switch (device) {
    case Device::Cpu:
        return "cpu";
    case Device::Gpu:
        return "gpu";
    case Device::Emulated:
        return "emulated";
    }
    return "";
}

std::optional<Device> parseDevice(const std::string& name)
{
    for (const Device device : {Device::Cpu, Device::Gpu, Device::Emulated}) {
        if (name == deviceName(device))
            return device;
    }
    return std::nullopt;
}

std::vector<Device> availableDevices()
{
    std::vector<Device> devices;
    for (const Device device : {Device::Cpu, Device::Gpu, Device::Emulated}) {
        if (deviceProblem(device).empty())
            devices.push_back(device);
    }
    return devices;
}

} // namespace quenza
