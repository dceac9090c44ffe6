// Times and peak memory of the CPU engine on a real photo scaled to square sizes
// (512, 1024 and 2048, or those given after the photo and the number of repeats):
// processImageCpu with and without the pre-filter, the pre-filter alone, and two
// runs at once against two runs one after the other. Beside each figure it prints
// the floor: the time the bare transforms of that run take with the same kernels
// on the same threads. Each figure comes from a child process of its own, so its
// peak resident size is its own. Prints figures only; it asserts nothing.
#include "engine/cpu/bilateralfilter_cpu.h"
#include "engine/cpu/lane_fft.h"
#include "engine/cpu/processimage_cpu.h"
#include "engine/cpu/quenzaSmoothing_gold.h"
#include "engine/cpu/spectral_kernels.h"
#include "engine/cpu/worker_pool.h"
#include "engine/common/image_formats.h"
#include "quenza/image_file.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr float kLambda = 0.02f;
constexpr float kKappa = 2.0f;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
    double seconds = 0;
    double cpuSeconds = 0; // user + system time of the whole child, all its threads
    double peakMiB = 0;
    bool ok = false;
};

// Runs `work` (which returns its own duration in seconds) in a child process.
Figures runInChild(const std::function<double()>& work)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        double seconds = -1;
        try {
            seconds = work();
        } catch (...) {
        }
        (void)!::write(fds[1], &seconds, sizeof seconds);
        ::_exit(seconds < 0 ? 1 : 0);
    }
    ::close(fds[1]);
    Figures f;
    double seconds = -1;
    const bool got = ::read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
    ::close(fds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    f.ok = got && seconds >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    f.seconds = seconds;
    f.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                   + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    f.peakMiB = usage.ru_maxrss / 1024.0;
    return f;
}

// Median seconds and largest peak of `repeats` child runs; ok is false if any failed.
Figures median(int repeats, const std::function<double()>& work)
{
    std::vector<double> times, cpuTimes;
    Figures result;
    result.ok = true;
    for (int r = 0; r < repeats && result.ok; ++r) {
        const Figures f = runInChild(work);
        result.ok = f.ok;
        times.push_back(f.seconds);
        cpuTimes.push_back(f.cpuSeconds);
        result.peakMiB = std::max(result.peakMiB, f.peakMiB);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpuTimes.begin(), cpuTimes.end());
    result.seconds = times[times.size() / 2];
    result.cpuSeconds = cpuTimes[cpuTimes.size() / 2];
    return result;
}

struct FloatFree {
    void operator()(float* p) const { std::free(p); }
};
using FloatBuffer = std::unique_ptr<float[], FloatFree>;

FloatBuffer alignedFloats(size_t count, float value)
{
    void* memory = nullptr;
    if (posix_memalign(&memory, 64, sizeof(float) * std::max<size_t>(count, 16)) != 0)
        throw std::bad_alloc();
    FloatBuffer buffer(static_cast<float*>(memory));
    std::fill(buffer.get(), buffer.get() + count, value);
    return buffer;
}

// The bare transforms of one solver run on a side × side colour image with the
// solver's own kernels: the input's forward transforms, then per iteration and
// channel the forward row transforms (sixteen rows at a time), the forward and
// backward column transforms (eight columns at a time) and the backward row
// transforms, on the same threads. Nothing else: no per-pixel pass, no gathering
// of columns, no quadratic step.
double transformFloor(int side)
{
    const int channels = 3;
    const size_t iterations = quenza::betaSchedule(kLambda, kKappa).size();
    const int lanes = quenza::kLanes;
    const int groupRows = 2 * lanes;
    const int blocks = (side / 2 + 1 + lanes - 1) / lanes;
    const size_t imaginaryOffset = size_t(lanes) * side + 64;
    const size_t blockFloats = 2 * imaginaryOffset + 16;
    const size_t rowFloats = (size_t(side) + 15) / 16 * 16 + 16;
    const quenza::LaneFftPlan plan(side);
    const quenza::LaneFftView view = plan.view();
    const quenza::SpectralKernels& kernels = quenza::spectralKernels();
    const FloatBuffer image = alignedFloats(rowFloats * side * channels, 0.25f);
    const FloatBuffer spectra = alignedFloats(blockFloats * blocks * channels, 0.25f);

    const auto scratch = [&] {
        thread_local FloatBuffer buffer;
        thread_local size_t size = 0;
        if (size < quenza::kernelScratchFloats(side)) {
            size = quenza::kernelScratchFloats(side);
            buffer = alignedFloats(size, 0.0f);
        }
        return buffer.get();
    };
    const quenza::CpuRunSlot slot;
    const auto rows = [&](bool forward) {
        quenza::parallelFor(size_t(side / 32), [&](size_t band) {
            for (int group = int(band) * 32; group < int(band + 1) * 32; group += groupRows)
                for (int k = 0; k < channels; ++k) {
                    float* out[16];
                    for (int r = 0; r < groupRows; ++r)
                        out[r] = image.get() + (size_t(k) * side + size_t(group + r)) * rowFloats;
                    float* re = spectra.get() + size_t(k) * blocks * blockFloats
                                + size_t(group) * lanes;
                    if (forward)
                        kernels.forwardRows(view, groupRows, out, re, re + imaginaryOffset,
                                            blockFloats, blocks, scratch());
                    else
                        kernels.backwardRows(view, groupRows, re, re + imaginaryOffset,
                                             blockFloats, out, scratch());
                }
        });
    };
    const auto columnTransforms = [&](bool both) {
        quenza::parallelFor(size_t(blocks), [&](size_t block) {
            for (int k = 0; k < channels; ++k) {
                float* re = spectra.get() + (size_t(k) * blocks + block) * blockFloats;
                kernels.transform(view, false, re, re + imaginaryOffset, scratch());
                if (both)
                    kernels.transform(view, true, re, re + imaginaryOffset, scratch());
            }
        });
    };
    const auto start = Clock::now();
    rows(true);
    columnTransforms(false);
    for (size_t i = 0; i < iterations; ++i) {
        rows(true);
        columnTransforms(true);
        rows(false);
    }
    return secondsSince(start);
}

// The machine's processor time so far and the part of it the hypervisor gave
// to other guests (steal), from /proc/stat; zero where that is not available.
struct StealClock {
    double total = 0, steal = 0;
};

StealClock readStealClock()
{
    StealClock c;
    if (FILE* f = std::fopen("/proc/stat", "r")) {
        unsigned long long v[8] = {};
        if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                        &v[3], &v[4], &v[5], &v[6], &v[7]) == 8) {
            for (const unsigned long long x : v)
                c.total += double(x);
            c.steal = double(v[7]);
        }
        std::fclose(f);
    }
    return c;
}

std::string scaledPhoto(const cv::Mat& source, int side, const std::string& dir)
{
    cv::Mat scaled;
    cv::resize(source, scaled, cv::Size(side, side), 0, 0, cv::INTER_CUBIC);
    const std::string file = dir + "/quenza-bench-" + std::to_string(::getpid()) + "-"
                             + std::to_string(side) + ".png";
    cv::imwrite(file, scaled);
    return file;
}

// The photo as the job reads it, then the pipeline: what a run of the CPU engine
// costs from the file on.
cv::Mat smoothFile(const std::string& file, bool bilateral)
{
    quenza::SmoothingParameters parameters;
    parameters.lambda = kLambda;
    parameters.kappa = kKappa;
    parameters.useBilateral = bilateral;
    return quenza::processImageCpu(quenza::readImageFile(file).image, parameters, nullptr);
}

double timeRun(const std::string& file, bool bilateral)
{
    const auto start = Clock::now();
    smoothFile(file, bilateral);
    return secondsSince(start);
}

double timeBilateral(const std::string& file)
{
    const cv::Mat packed = quenza::packBgr0(quenza::padToWorkingSize(quenza::readImageFile(file).image));
    cv::Mat out = cv::Mat::zeros(packed.size(), CV_8UC4);
    const std::vector<float> table = quenza::generateGaussianCpu(4.0f, quenza::kBilateralRadius);
    const auto start = Clock::now();
    quenza::bilateralFilterCpu(packed.ptr<uint32_t>(), out.ptr<uint32_t>(), 0.1f, packed.cols,
                               packed.rows, quenza::kBilateralRadius, table.data(), nullptr);
    return secondsSince(start);
}

double timeTogether(const std::string& file, int runs)
{
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i)
        threads.emplace_back([&] { smoothFile(file, false); });
    for (auto& t : threads)
        t.join();
    return secondsSince(start);
}

double timeOneAfterAnother(const std::string& file, int runs)
{
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i)
        smoothFile(file, false);
    return secondsSince(start);
}

void printRow(const std::string& name, const Figures& f, const std::string& floor)
{
    if (!f.ok)
        std::printf("%-44s %9s\n", name.c_str(), "failed");
    else
        std::printf("%-44s %9.3f %9s %9.3f %11.1f\n", name.c_str(), f.seconds, floor.c_str(),
                    f.cpuSeconds, f.peakMiB);
    std::fflush(stdout);
}

std::string seconds(const Figures& f)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", f.seconds);
    return f.ok ? text : "failed";
}

} // namespace

int main(int argc, char** argv)
{
    const std::string photo = argc > 1 ? argv[1] : QUENZA_SAMPLES_DIR "/coffee.png";
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const cv::Mat source = cv::imread(photo, cv::IMREAD_COLOR);
    if (source.empty()) {
        std::fprintf(stderr, "bench: cannot read %s\n", photo.c_str());
        return 1;
    }
    std::printf("CPU engine, lambda %.2f, kappa %.0f, photo %s, %d cores, median of %d runs\n",
                double(kLambda), double(kKappa), photo.c_str(), quenza::cpuCoreCount(), repeats);
    std::printf("(each run in a fresh process; cpu is the whole process's user + system time,\n"
                " which also counts reading the photo)\n");
    std::printf("%-44s %9s %9s %9s %11s\n", "case", "time (s)", "floor (s)", "cpu (s)",
                "peak (MiB)");
    const std::string dir = std::filesystem::temp_directory_path().string();
    const StealClock before = readStealClock();
    std::vector<int> sides;
    for (int i = 3; i < argc; ++i)
        sides.push_back(std::max(16, std::atoi(argv[i])));
    if (sides.empty())
        sides = {512, 1024, 2048};
    for (const int side : sides) {
        const std::string file = scaledPhoto(source, side, dir);
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        const Figures floor = median(repeats, [&] { return transformFloor(side); });
        for (const bool bilateral : {false, true}) {
            printRow("processImageCpu " + size + (bilateral ? " pre-filter" : ""),
                     median(repeats, [&] { return timeRun(file, bilateral); }), seconds(floor));
        }
        if (side == 1024) {
            printRow("bilateral pre-filter alone " + size + " (4, 0.1)",
                     median(repeats, [&] { return timeBilateral(file); }), "-");
            const Figures together = median(repeats, [&] { return timeTogether(file, 2); });
            const Figures sequential = median(repeats, [&] { return timeOneAfterAnother(file, 2); });
            printRow("two runs " + size + " at once, both done", together, "-");
            printRow("two runs " + size + " one after the other", sequential, "-");
        }
        std::remove(file.c_str());
    }
    const StealClock after = readStealClock();
    if (after.total > before.total) {
        // On a virtual machine whose host is busy, every figure above is inflated
        // by about this share.
        std::printf("processor time taken by the hypervisor meanwhile (steal): %.0f %%\n",
                    100.0 * (after.steal - before.steal) / (after.total - before.total));
    }
    return 0;
}
