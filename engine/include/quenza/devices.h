// Where a smoothing run can compute, and what this machine offers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quenza {

// The CPU engine; an NVIDIA card through CUDA (in builds configured with
// QUENZA_GPU_EMULATED=ON, the emulated device stands in for the card); or the
// emulated device, the card's kernels and host steps run on the CPU (slow, but
// always there: for tests, demonstrations and comparisons).
enum class Device { Cpu, Gpu, Emulated };

// "cpu", "gpu", "emulated".
const char* deviceName(Device device);
std::optional<Device> parseDevice(const std::string& name);

// True when the CUDA runtime answers the device query (the device count itself is
// not examined). Cheap; call once at start-up.
bool detectCudaDevice();

// Binds the FFT library's entry points at run time. False when the library file
// cannot be loaded or lacks an entry point; the GPU is then not to be offered.
bool loadCufftLibrary();

// The file name loadCufftLibrary looks for, for messages to the user.
std::string cufftLibraryName();

// Why a run on `device` could not start here ("no CUDA device is available
// (…)", "the FFT library … cannot be loaded"), or an empty string when it can.
// Probes the card and binds the FFT library for Device::Gpu; the CPU and the
// emulated device are always available.
std::string deviceProblem(Device device);

// The devices deviceProblem accepts, CPU first.
std::vector<Device> availableDevices();

} // namespace quenza
