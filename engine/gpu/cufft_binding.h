// The run-time binding to NVIDIA's FFT library: the four entry points the GPU
// engine calls, looked up in the library file with dlopen/dlsym so that the
// program starts where the library is missing. The function types restate the
// library's C interface (a plan handle is an int, a complex value two floats),
// so this unit needs no CUDA header and is built, and tested, everywhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quenza::gpu {

using CufftHandle = int;
using CufftResult = int; // 0 is success
constexpr CufftResult kCufftSuccess = 0;
constexpr int kCufftC2C = 0x29;
struct CufftComplex {
    float x, y;
};

struct CufftEntryTable {
    CufftResult (*plan1d)(CufftHandle* plan, int nx, int type, int batch) = nullptr;
    CufftResult (*plan2d)(CufftHandle* plan, int nx, int ny, int type) = nullptr;
    CufftResult (*destroy)(CufftHandle plan) = nullptr;
    CufftResult (*execC2C)(CufftHandle plan, CufftComplex* input, CufftComplex* output,
                           int direction) = nullptr;
};

// The files tried, in order: the platform's versioned name first.
std::vector<std::string> cufftCandidateFiles();

// Loads `file` and looks up "cufftPlan1d", "cufftPlan2d", "cufftDestroy" and
// "cufftExecC2C". Nothing when the file does not load or lacks one of them (the
// library is then unloaded again). A loaded library stays loaded.
std::optional<CufftEntryTable> bindCufftEntries(const std::string& file);

// The process-wide table, bound by the first successful loadCufftLibrary();
// null until then. Binding is thread-safe and happens at most once.
const CufftEntryTable* boundCufftEntries();
bool bindProcessCufft();

} // namespace quenza::gpu
