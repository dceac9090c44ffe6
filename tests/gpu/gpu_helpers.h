// Helpers for driving the GPU engine's devices directly in tests, and for running
// a test on every device present: the emulated device always, the CUDA card when
// one answers and cuFFT binds (otherwise those runs are skipped, saying why).
#pragma once

#include "engine/gpu/device_emulated.h"
#include "engine/gpu/processimage_gpu.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <type_traits>
#include <string>
#include <tuple>
#include <vector>

namespace quenza::test {

enum class TestDevice { Emulated, Cuda };

inline const TestDevice kTestDevices[] = {TestDevice::Emulated, TestDevice::Cuda};

std::string testDeviceName(TestDevice device);

// Test output names the device rather than showing its bytes.
inline void PrintTo(TestDevice device, std::ostream* os) { *os << testDeviceName(device); }

// Why the CUDA device cannot run tests here (no back-end in this build, no card,
// no cuFFT), or an empty string when it can. Probed once per process.
const std::string& cudaUnavailableReason();

// A fresh device of that kind; null for the card when it is unavailable.
std::unique_ptr<gpu::Device> openTestDevice(TestDevice device);

// Fixture of a test run once per device (parameter: the device, or a tuple whose
// first element is the device). Skips the run when its device is unavailable.
template <class Param = TestDevice>
class OnEachDevice : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        m_device = openTestDevice(which());
        if (!m_device)
            GTEST_SKIP() << cudaUnavailableReason();
    }

    TestDevice which() const
    {
        if constexpr (std::is_same_v<Param, TestDevice>)
            return this->GetParam();
        else
            return std::get<0>(this->GetParam());
    }

    gpu::Device& device() { return *m_device; }

    // The same device for processImageGpu.
    GpuDevice pipelineDevice() const
    {
        return which() == TestDevice::Cuda ? GpuDevice::Cuda : GpuDevice::Emulated;
    }

    // Device memory still allocated, where the device can tell (the emulated
    // device keeps count; the card does not): 0 otherwise.
    size_t liveAllocations() const
    {
        const auto* emulated = dynamic_cast<const gpu::EmulatedDevice*>(m_device.get());
        return emulated ? emulated->liveAllocations() : 0;
    }

private:
    std::unique_ptr<gpu::Device> m_device;
};

// Test name suffixes: the device, then the case's own name if any.
inline std::string deviceParamName(const ::testing::TestParamInfo<TestDevice>& info)
{
    return testDeviceName(info.param);
}

// Host values uploaded into device memory, and read back.
template <class T>
gpu::DeviceBuffer<T> upload(gpu::Device& device, const std::vector<T>& values)
{
    gpu::DeviceBuffer<T> buffer(device, values.size());
    device.copy(buffer.get(), values.data(), buffer.bytes(), gpu::CopyKind::HostToDevice);
    return buffer;
}

template <class T>
std::vector<T> download(gpu::Device& device, const gpu::DeviceBuffer<T>& buffer)
{
    std::vector<T> values(buffer.count());
    device.copy(values.data(), buffer.get(), buffer.bytes(), gpu::CopyKind::DeviceToHost);
    return values;
}

// An array filled from host values, with a texture over it.
struct BoundArray {
    std::unique_ptr<gpu::DeviceArray> array;
    std::unique_ptr<gpu::DeviceTexture> texture;
};

template <class T>
BoundArray bindValues(gpu::Device& device, gpu::ElementFormat format, unsigned width,
                      unsigned height, unsigned depth, const std::vector<T>& values,
                      gpu::ReadMode mode = gpu::ReadMode::ElementType)
{
    BoundArray bound;
    bound.array = device.createArray(format, width, height, depth);
    device.copyToArray(*bound.array, values.data(), gpu::CopyKind::HostToDevice);
    bound.texture = device.bindTexture(*bound.array, mode);
    return bound;
}

} // namespace quenza::test
