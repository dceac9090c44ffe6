// Run-time binding of the FFT library's four entry points.
#include "engine/gpu/cufft_binding.h"

#include <dlfcn.h>

#include <mutex>

namespace quenza::gpu {

namespace {

// Casts the dlsym result to the entry's function-pointer type; returns false when the symbol is
// absent.
template <class F>
bool lookUp(void* library, const char* name, F& entry)
{
    entry = reinterpret_cast<F>(::dlsym(library, name));
    return entry != nullptr;
}

// Function-local statics are initialised on first use, and C++ makes that thread-safe.
std::mutex& bindingMutex()
{
    static std::mutex mutex;
    return mutex;
}

CufftEntryTable& processTable()
{
    static CufftEntryTable table;
    return table;
}

// Read and written only under bindingMutex, together with the table.
bool& processTableBound()
{
    static bool bound = false;
    return bound;
}

} // namespace

std::vector<std::string> cufftCandidateFiles()
{
    std::vector<std::string> files{"libcufft.so.12", "libcufft.so"};
#ifdef QUENZA_CUDA_LIBRARY_DIR
    // The toolkit the program was built with, for machines where its folder is
    // not on the loader's path.
    files.push_back(std::string(QUENZA_CUDA_LIBRARY_DIR) + "/libcufft.so.12");
#endif
    return files;
}

std::optional<CufftEntryTable> bindCufftEntries(const std::string& file)
{
    // RTLD_NOW resolves every symbol at load time, so a library with unmet dependencies fails here
    // and not at its first call.
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return std::nullopt;
    CufftEntryTable table;
    // && stops at the first missing symbol.
    const bool complete = lookUp(library, "cufftPlan1d", table.plan1d)
                          && lookUp(library, "cufftPlan2d", table.plan2d)
                          && lookUp(library, "cufftDestroy", table.destroy)
                          && lookUp(library, "cufftExecC2C", table.execC2C);
    if (!complete) {
        ::dlclose(library);
        return std::nullopt;
    }
    // The handle is never closed on success, so the table's pointers stay valid.
    return table;
}

const CufftEntryTable* boundCufftEntries()
{
    std::lock_guard<std::mutex> lock(bindingMutex());
    // The table is never changed after binding, so the pointer stays valid once it is returned.
    return processTableBound() ? &processTable() : nullptr;
}

bool bindProcessCufft()
{
    std::lock_guard<std::mutex> lock(bindingMutex());
    // Once bound, no file is loaded again.
    if (processTableBound())
        return true;
    for (const std::string& file : cufftCandidateFiles()) {
        // The first file that binds completely wins; later candidates are not tried.
        if (auto table = bindCufftEntries(file)) {
            processTable() = *table;
            processTableBound() = true;
            return true;
        }
    }
    // Binding has failed: the table stays unbound, and a later call tries every file again.
    return false;
}

} // namespace quenza::gpu
