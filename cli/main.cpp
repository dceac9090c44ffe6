// quenza-smooth: smooths one image file from the command line.
#include "cli/atomic_write.h"
#include "cli/options.h"
#include "engine/cpu/processimage_cpu.h"
#include "engine/cpu/quenzaSmoothing_gold.h"
#include "engine/gpu/cufft_binding.h"
#include "engine/gpu/device_cuda.h"
#include "engine/gpu/processimage_gpu.h"
#include "engine/image_formats.h"

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int usageError(const std::string& message)
{
    std::fprintf(stderr, "quenza-smooth: %s\nTry 'quenza-smooth --help' for more information.\n",
                 message.c_str());
    return kExitUsage;
}

int runFailure(const std::string& message)
{
    std::fprintf(stderr, "quenza-smooth: %s\n", message.c_str());
    return kExitFailure;
}

// Why `path` cannot be read as a file, or an empty string when it can be opened.
std::string inputProblem(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::strerror(errno);
    if (S_ISDIR(info.st_mode))
        return "it is a directory";
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return std::strerror(errno);
    ::close(fd);
    return {};
}

void drawProgress(float percent)
{
    constexpr int width = 40;
    const float clamped = std::fmax(0.0f, std::fmin(percent, 100.0f));
    const int filled = int(clamped / 100.0f * width);
    std::string bar(size_t(filled), '#');
    bar.append(size_t(width - filled), '-');
    std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), int(clamped));
    std::fflush(stderr);
}

void clearProgress()
{
    std::fprintf(stderr, "\r%*s\r", 48, "");
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace quenza;
    const cli::ParseResult parsed = cli::parseArguments({argv + 1, argv + argc});
    if (!parsed.error.empty())
        return usageError(parsed.error);
    const cli::Options& options = parsed.options;
    if (options.showHelp) {
        std::fputs(cli::usageText().c_str(), stdout);
        return 0;
    }
    if (options.showVersion) {
        std::fputs(cli::versionText().c_str(), stdout);
        return 0;
    }
    try {
        betaSchedule(options.lambda, options.kappa);
    } catch (const cv::Exception& e) {
        return usageError(e.err);
    }

    if (const std::string problem = inputProblem(options.input); !problem.empty())
        return runFailure("cannot read '" + options.input + "': " + problem);
    if (!cv::haveImageWriter(options.output)) {
        return runFailure("cannot write '" + options.output
                          + "': unknown image format extension (use .png, .jpg, .bmp, .tif, ...)");
    }

    if (options.device == cli::Device::Gpu) {
        // Said before any work, and without blaming the input file.
        std::string why;
        if (!gpu::cudaDeviceAnswers(&why)) {
            return runFailure("--device gpu: no CUDA device is available (" + why
                              + "); use --device cpu or --device emulated");
        }
        if (!gpu::bindProcessCufft()) {
            return runFailure("--device gpu: the FFT library " + cufftLibraryName()
                              + " cannot be loaded; use --device cpu or --device emulated");
        }
    }

    ProgressCell progress{-1.0f};
    std::atomic<bool> finished{false};
    cv::Mat result;
    std::exception_ptr failure;
    long long elapsedMs = 0;

    std::thread worker([&] {
        try {
            const auto t0 = std::chrono::steady_clock::now();
            const cv::Mat smoothed =
                options.device == cli::Device::Cpu
                    ? processImageCpu(options.input, options.lambda, options.kappa,
                                      options.useBilateral, options.sigmaS, options.sigmaR,
                                      &progress)
                    : processImageGpuOn(options.device == cli::Device::Gpu ? GpuDevice::Cuda
                                                                           : GpuDevice::Emulated,
                                        options.input, options.lambda, options.kappa,
                                        options.useBilateral, options.sigmaS, options.sigmaR,
                                        &progress);
            const auto t1 = std::chrono::steady_clock::now();
            elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
            result = toEightBit(smoothed);
        } catch (...) {
            failure = std::current_exception();
        }
        finished.store(true, std::memory_order_release);
    });

    const bool showBar = !options.quiet && ::isatty(STDERR_FILENO);
    while (!finished.load(std::memory_order_acquire)) {
        if (showBar)
            drawProgress(progress.load(std::memory_order_relaxed));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    worker.join();
    if (showBar)
        clearProgress();

    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const cv::Exception& e) {
            return runFailure("'" + options.input + "': " + e.err);
        } catch (const std::bad_alloc&) {
            return runFailure("'" + options.input + "': not enough memory to smooth this image");
        } catch (const std::exception& e) {
            return runFailure("'" + options.input + "': " + e.what());
        }
    }

    if (const std::string problem = cli::writeImageAtomically(options.output, result);
        !problem.empty())
        return runFailure("cannot write '" + options.output + "': " + problem);

    if (options.printTime)
        std::printf("Running time %.3fs\n", float(elapsedMs / 1000.0));
    return 0;
}
