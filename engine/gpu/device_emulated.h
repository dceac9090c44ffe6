// The emulated device: the GPU engine's device run on the CPU. Device memory and
// arrays live in host memory, textures read them with the card's addressing
// (unnormalised point reads, clamped) and read modes, a launch walks its grid
// block by block and thread by thread calling the same kernel bodies the card
// runs, and the FFTs are FFTW's, held to cuFFT's contract (unnormalised,
// complex to complex, 2-D plans of nx rows by ny columns).
//
// It checks what a card would punish: copies and kernel arguments must lie in
// live device memory, textures must match the kernel's read. It can also be told
// to fail the k-th allocation or launch, to show that a failing run releases
// everything and reaches its caller as an exception.
//
// One device serves one thread at a time.
#pragma once

#include "engine/gpu/device.h"

#include <map>

namespace quenza::gpu {

struct EmulatedFaults {
    // Zero-based index of the allocation (linear memory or array) that fails as
    // if the device had run out of memory; negative: none fails.
    long failAllocation = -1;
    // Zero-based index of the kernel launch that fails; negative: none.
    long failLaunch = -1;
};

class EmulatedDevice : public Device {
public:
    explicit EmulatedDevice(EmulatedFaults faults = {});
    ~EmulatedDevice() override;

    std::string name() const override { return "emulated device"; }

    void* allocate(size_t bytes) override;
    void release(void* pointer) noexcept override;
    void copy(void* destination, const void* source, size_t bytes, CopyKind kind) override;
    std::unique_ptr<DeviceArray> createArray(ElementFormat format, unsigned width,
                                             unsigned height, unsigned depth) override;
    void copyToArray(DeviceArray& array, const void* source, CopyKind kind) override;
    std::unique_ptr<DeviceTexture> bindTexture(const DeviceArray& array, ReadMode mode) override;
    std::unique_ptr<FftPlan> planFft1d(int n) override;
    std::unique_ptr<FftPlan> planFft2d(int nx, int ny) override;
    void executeFft(FftPlan& plan, const Vec2* input, Vec2* output,
                    FftDirection direction) override;

    void launchComputeGradientMagnitude(const LaunchShape& shape, float* g,
                                        const DeviceTexture& gxTex, const DeviceTexture& gyTex,
                                        unsigned dataW, unsigned dataH) override;
    void launchUpdateHV(const LaunchShape& shape, const DeviceTexture& sTex, Vec4* d_h,
                        Vec4* d_v, unsigned dataW, unsigned dataH, float thre) override;
    void launchUpdateN(const LaunchShape& shape, const DeviceTexture& hTex,
                       const DeviceTexture& vTex, Vec2* n0, Vec2* n1, Vec2* n2, unsigned dataW,
                       unsigned dataH) override;
    void launchUpdateFS(const LaunchShape& shape, const DeviceTexture& gTex,
                        const DeviceTexture& bTex3, Vec2* FS, unsigned dataW, unsigned dataH,
                        unsigned c, float beta) override;
    void launchUpdateS(const LaunchShape& shape, Vec4* d_s, const Vec2* n0, const Vec2* n1,
                       const Vec2* n2, unsigned dataW, unsigned dataH,
                       float normalFactor) override;
    void launchTransferResult(const LaunchShape& shape, const Vec4* d_s, uint32_t* d_s_c,
                              unsigned dataW, unsigned dataH) override;
    void launchGenerateGaussian(const LaunchShape& shape, float* og, float delta,
                                int radius) override;
    void launchBilateralFilter(const LaunchShape& shape, const DeviceTexture& rgbaTex,
                               const DeviceTexture& gaussianTex, uint32_t* od, float e_d, int w,
                               int h, int r) override;

    // Counters for tests: allocations (memory and arrays) and launches made so
    // far, and the allocations not yet released.
    long allocationsMade() const { return m_allocations; }
    long launchesMade() const { return m_launches; }
    size_t liveAllocations() const { return m_live.size(); }

    // For the arrays' destructors.
    void releaseStorage(void* pointer) noexcept { release(pointer); }

private:
    void* allocateStorage(size_t bytes, const char* what);
    void requireDevice(const void* pointer, size_t bytes, const char* what) const;
    void beginLaunch(const char* kernel, const LaunchShape& shape);

    EmulatedFaults m_faults;
    long m_allocations = 0;
    long m_launches = 0;
    std::map<const char*, size_t> m_live; // start → size of every live allocation
};

} // namespace quenza::gpu
