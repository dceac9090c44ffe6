// The run-time binding of the FFT library and the start-up probe.
#include "engine/gpu/cufft_binding.h"
#include "engine/gpu/device_cuda.h"
#include "engine/gpu/processimage_gpu.h"
#include "quenza/devices.h"

#include <gtest/gtest.h>

namespace quenza {
namespace {

TEST(CufftBinding, BindsAllFourEntryPointsOfACompleteLibrary)
{
    const auto table = gpu::bindCufftEntries(QUENZA_FAKE_CUFFT);
    ASSERT_TRUE(table.has_value());
    gpu::CufftHandle plan = 0;
    EXPECT_EQ(table->plan2d(&plan, 4, 8, gpu::kCufftC2C), gpu::kCufftSuccess);
    EXPECT_EQ(plan, 42);
    EXPECT_EQ(table->plan1d(&plan, 4, gpu::kCufftC2C, 1), gpu::kCufftSuccess);
    EXPECT_EQ(plan, 41);
    EXPECT_NE(table->execC2C, nullptr);
    EXPECT_NE(table->destroy, nullptr);
}

TEST(CufftBinding, RefusesALibraryLackingAnEntryPointOrNoLibraryAtAll)
{
    EXPECT_FALSE(gpu::bindCufftEntries(QUENZA_FAKE_CUFFT_PARTIAL).has_value());
    EXPECT_FALSE(gpu::bindCufftEntries("/nonexistent/libcufft.so.12").has_value());
}

TEST(CufftBinding, NamesThePlatformsLibraryFile)
{
    EXPECT_EQ(cufftLibraryName(), "libcufft.so.12");
    EXPECT_EQ(gpu::cufftCandidateFiles().front(), cufftLibraryName());
}

// Without a card (or without the CUDA back-end) the probe says no, and asking for
// the card fails with a clear error instead of ending the process. On a machine
// with a card this is skipped, not faked.
TEST(CudaProbe, WithoutACardTheCardIsRefusedCleanly)
{
    std::string why;
    if (gpu::cudaDeviceAnswers(&why))
        GTEST_SKIP() << "a CUDA device answers here";
    EXPECT_FALSE(why.empty());
    try {
        gpu::makeCudaDevice();
        FAIL() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::GpuNotSupported);
        EXPECT_FALSE(e.err.empty());
    }
    if (defaultGpuDevice() == GpuDevice::Cuda)
        EXPECT_FALSE(detectCudaDevice());
    else
        EXPECT_TRUE(detectCudaDevice() && loadCufftLibrary());
}

} // namespace
} // namespace quenza
