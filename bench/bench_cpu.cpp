// Times and peak memory of the CPU engine on a real photo scaled to given sizes
// (512², 1024² and 2048², or the sides given after the photo and the number of
// repeats, as SIDE or WIDTHxHEIGHT): the pipeline with and without the
// pre-filter, the pre-filter alone, the photo in grey against the same photo in
// colour, and two runs at once against two runs one after the other.
//
// Beside a run it prints the floor: the time the bare transforms of that run
// take with the same kernels on the same threads. Run and floor are measured
// alternately, so that both see the same spells of a shared machine, and the
// ratio given is the median of the ratios of neighbouring pairs. Each figure
// comes from a child process of its own, so its peak resident size is its own;
// that peak per padded megapixel is the figure the engine's memory rule quotes.
// Prints figures only; it asserts nothing.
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
    double startMiB = 0; // resident size when the timed part began
    bool ok = false;
};

// Resident size of this process when the timed part of a case began, set by the
// case in its child.
double g_startMiB = 0;

double residentMiB()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Runs `work` (which returns its own duration in seconds) in a child process.
Figures runInChild(const std::function<double()>& work)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        double values[2] = {-1, 0};
        try {
            values[0] = work();
            values[1] = g_startMiB;
        } catch (...) {
        }
        (void)!::write(fds[1], values, sizeof values);
        ::_exit(values[0] < 0 ? 1 : 0);
    }
    ::close(fds[1]);
    Figures f;
    double values[2] = {-1, 0};
    const bool got = ::read(fds[0], values, sizeof values) == sizeof values;
    ::close(fds[0]);
    const double seconds = values[0];
    f.startMiB = values[1];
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

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The medians of `repeats` runs of a case and, when `against` is given, of as
// many runs of that other case, taken alternately (the order alternating too),
// with the median ratio of neighbouring pairs. `ok` is false if any run failed.
struct Comparison {
    Figures run, other;
    double ratio = 0;
};

Comparison measure(int repeats, const std::function<double()>& work,
                   const std::function<double()>& against = {})
{
    std::vector<double> times, cpuTimes, otherTimes, ratios;
    Comparison c;
    c.run.ok = c.other.ok = true;
    for (int r = 0; r < repeats && c.run.ok && c.other.ok; ++r) {
        Figures f, g;
        if (against && r % 2 == 1)
            g = runInChild(against);
        f = runInChild(work);
        if (against && r % 2 == 0)
            g = runInChild(against);
        c.run.ok = f.ok;
        times.push_back(f.seconds);
        cpuTimes.push_back(f.cpuSeconds);
        c.run.peakMiB = std::max(c.run.peakMiB, f.peakMiB);
        c.run.startMiB = std::max(c.run.startMiB, f.startMiB);
        if (against) {
            c.other.ok = g.ok;
            otherTimes.push_back(g.seconds);
            if (g.ok && g.seconds > 0)
                ratios.push_back(f.seconds / g.seconds);
        }
    }
    c.run.seconds = medianOf(times);
    c.run.cpuSeconds = medianOf(cpuTimes);
    if (against) {
        c.other.seconds = medianOf(otherTimes);
        c.ratio = ratios.empty() ? 0 : medianOf(ratios);
    } else {
        c.other.ok = false;
    }
    return c;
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

// The bare transforms of one solver run on a rows × cols colour image with the
// solver's own kernels, laid out as the solver lays them out: the input's
// forward transforms, then per iteration and channel the forward row transforms
// (sixteen rows at a time, in place in each group's region of the field), the
// forward and backward column transforms (eight columns at a time, gathered from
// the regions and put back) and the backward row transforms, on the same
// threads. Nothing else: no per-pixel pass, no quadratic step.
double transformFloor(int rows, int cols)
{
    const int channels = 3;
    const size_t iterations = quenza::betaSchedule(kLambda, kKappa).size();
    const int lanes = quenza::kLanes;
    const int groupRows = quenza::kGroupRows;
    const int blocks = (cols / 2 + 1 + lanes - 1) / lanes;
    const int groups = (rows + groupRows - 1) / groupRows;
    const size_t rowStride = size_t(blocks) * 2 * lanes;
    const size_t blockFloats = 2 * size_t(groupRows) * lanes; // a block of a region
    const size_t regionFloats = size_t(blocks) * blockFloats + (blocks % 4 == 0 ? 16 : 0);
    const size_t chunkStride = channels * regionFloats;
    const quenza::LaneFftPlan rowPlan(cols), columnPlan(rows);
    const quenza::LaneFftView rowView = rowPlan.view(), columnView = columnPlan.view();
    const quenza::SpectralKernels& kernels = quenza::spectralKernels();
    const FloatBuffer field = alignedFloats(regionFloats * groups * channels, 0.25f);
    const auto region = [&](int k, int group) {
        return field.get() + (size_t(group) * channels + size_t(k)) * regionFloats;
    };

    const size_t columnFloats = size_t(lanes) * rows + 64;
    const size_t scratchFloats = quenza::kernelScratchFloats(std::max(rows, cols)) + 2 * columnFloats;
    const auto scratch = [&] {
        thread_local FloatBuffer buffer;
        thread_local size_t size = 0;
        if (size < scratchFloats) {
            size = scratchFloats;
            buffer = alignedFloats(size, 0.0f);
        }
        return buffer.get();
    };
    const quenza::CpuRunSlot slot;
    const auto rowTransforms = [&](bool forward) {
        quenza::parallelFor(size_t((rows + 63) / 64), [&](size_t band) {
            const int end = std::min(rows, int(band + 1) * 64);
            for (int first = int(band) * 64; first < end; first += groupRows)
                for (int k = 0; k < channels; ++k) {
                    const int count = std::min(groupRows, end - first);
                    float* re = region(k, first / groupRows);
                    float* out[16];
                    for (int r = 0; r < count; ++r)
                        out[r] = re + size_t(r) * rowStride;
                    if (forward)
                        kernels.forwardRows(rowView, count, out, re, re + blockFloats / 2,
                                            blockFloats, blocks, scratch());
                    else
                        kernels.backwardRows(rowView, count, re, re + blockFloats / 2,
                                             blockFloats, out, scratch());
                }
        });
    };
    const auto columnTransforms = [&](bool both) {
        quenza::parallelFor(size_t(blocks), [&](size_t block) {
            float* work = scratch();
            float* re = work + quenza::kernelScratchFloats(std::max(rows, cols));
            float* im = re + columnFloats;
            for (int k = 0; k < channels; ++k) {
                const float* chunk = region(k, 0) + block * blockFloats;
                for (int first = 0; first < rows; first += groupRows) {
                    const size_t count = size_t(std::min(groupRows, rows - first)) * lanes;
                    const float* from = chunk + size_t(first / groupRows) * chunkStride;
                    std::copy_n(from, count, re + size_t(first) * lanes);
                    std::copy_n(from + blockFloats / 2, count, im + size_t(first) * lanes);
                }
                kernels.transform(columnView, false, re, im, work);
                if (both)
                    kernels.transform(columnView, true, re, im, work);
                float* back = region(k, 0) + block * blockFloats;
                for (int first = 0; first < rows; first += groupRows) {
                    const size_t count = size_t(std::min(groupRows, rows - first)) * lanes;
                    float* to = back + size_t(first / groupRows) * chunkStride;
                    std::copy_n(re + size_t(first) * lanes, count, to);
                    std::copy_n(im + size_t(first) * lanes, count, to + blockFloats / 2);
                }
            }
        });
    };
    const auto start = Clock::now();
    rowTransforms(true);
    columnTransforms(false);
    for (size_t i = 0; i < iterations; ++i) {
        rowTransforms(true);
        columnTransforms(true);
        rowTransforms(false);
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

std::string writePhoto(const cv::Mat& image, const std::string& dir, const std::string& name)
{
    const std::string file =
        dir + "/quenza-bench-" + std::to_string(::getpid()) + "-" + name + ".png";
    cv::imwrite(file, image);
    return file;
}

// The engine's pipeline on a decoded photo, as the job hands it over.
cv::Mat smoothImage(const cv::Mat& image, bool bilateral)
{
    quenza::SmoothingParameters parameters;
    parameters.lambda = kLambda;
    parameters.kappa = kKappa;
    parameters.useBilateral = bilateral;
    return quenza::processImageCpu(image, parameters, nullptr);
}

// What a run of the CPU engine costs once the file is decoded.
double timeRun(const std::string& file, bool bilateral)
{
    const cv::Mat image = quenza::readImageFile(file).image;
    g_startMiB = residentMiB();
    const auto start = Clock::now();
    smoothImage(image, bilateral);
    return secondsSince(start);
}

double timeBilateral(const std::string& file)
{
    const cv::Mat packed = quenza::packBgr0(quenza::padToWorkingSize(quenza::readImageFile(file).image));
    cv::Mat out = cv::Mat::zeros(packed.size(), CV_8UC4);
    const std::vector<float> table = quenza::generateGaussianCpu(4.0f, quenza::kBilateralRadius);
    g_startMiB = residentMiB();
    const auto start = Clock::now();
    quenza::bilateralFilterCpu(packed.ptr<uint32_t>(), out.ptr<uint32_t>(), 0.1f, packed.cols,
                               packed.rows, quenza::kBilateralRadius, table.data(), nullptr);
    return secondsSince(start);
}

double timeTogether(const std::string& file, int runs)
{
    const cv::Mat image = quenza::readImageFile(file).image;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i)
        threads.emplace_back([&] {
            smoothImage(image, false);
        });
    for (auto& t : threads)
        t.join();
    return secondsSince(start);
}

double timeOneAfterAnother(const std::string& file, int runs)
{
    const cv::Mat image = quenza::readImageFile(file).image;
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i)
        smoothImage(image, false);
    return secondsSince(start);
}

std::string number(double value, const char* format)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// One line: the case's median time, its reference's median time and the median
// ratio of the two (or "-"), the processor time, the peak and, when the padded
// size is given, the peak in MB (10⁶ bytes) per padded megapixel, of the whole
// process and of the timed part alone (its peak above the resident size it
// started from: the program and the decoded photo left out).
void printRow(const std::string& name, const Comparison& c, double paddedPixels = 0)
{
    if (!c.run.ok) {
        std::printf("%-46s %8s\n", name.c_str(), "failed");
    } else {
        const std::string other = c.other.ok ? number(c.other.seconds, "%.3f") : "-";
        const std::string ratio = c.other.ok ? number(c.ratio, "%.2f") : "-";
        const auto perPixel = [&](double mib) {
            return paddedPixels > 0 && mib > 0 ? number(mib * 1048576.0 / paddedPixels, "%.1f")
                                               : std::string("-");
        };
        std::printf("%-46s %8.3f %8s %6s %8.3f %10.1f %7s %7s\n", name.c_str(), c.run.seconds,
                    other.c_str(), ratio.c_str(), c.run.cpuSeconds, c.run.peakMiB,
                    perPixel(c.run.peakMiB).c_str(),
                    perPixel(c.run.startMiB > 0 ? c.run.peakMiB - c.run.startMiB : 0).c_str());
    }
    std::fflush(stdout);
}

// "1024" → 1024 × 1024, "4000x3000" → 4000 wide, 3000 high.
cv::Size parseSize(const std::string& text)
{
    const size_t x = text.find('x');
    const int width = std::max(16, std::atoi(text.c_str()));
    const int height = x == std::string::npos ? width : std::max(16, std::atoi(text.c_str() + x + 1));
    return {width, height};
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
    std::printf("(each run in a fresh process, timed from the decoded photo; cpu is the whole\n"
                " process's user + system time, which also counts decoding the photo;\n"
                " vs: the floor, or the row's reference; ratio: median of neighbouring pairs;\n"
                " MB/MP: peak in 10^6 bytes per padded megapixel, of the whole process and of\n"
                " the run alone, above what the process held when it began)\n");
    std::printf("%-46s %8s %8s %6s %8s %10s %7s %7s\n", "case", "time (s)", "vs (s)", "ratio",
                "cpu (s)", "peak (MiB)", "MB/MP", "run");
    const std::string dir = std::filesystem::temp_directory_path().string();
    const StealClock before = readStealClock();
    std::vector<cv::Size> sizes;
    for (int i = 3; i < argc; ++i)
        sizes.push_back(parseSize(argv[i]));
    if (sizes.empty())
        sizes = {{512, 512}, {1024, 1024}, {2048, 2048}};
    for (const cv::Size size : sizes) {
        cv::Mat scaled;
        cv::resize(source, scaled, size, 0, 0, cv::INTER_CUBIC);
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        const std::string file = writePhoto(scaled, dir, name);
        const double padded =
            double(quenza::paddedExtent(size.width)) * double(quenza::paddedExtent(size.height));
        const auto floor = [&] { return transformFloor(size.height, size.width); };
        printRow("processImageCpu " + name + " / floor",
                 measure(repeats, [&] { return timeRun(file, false); }, floor), padded);
        printRow("processImageCpu " + name + " pre-filter",
                 measure(repeats, [&] { return timeRun(file, true); }), padded);
        if (size == cv::Size(1024, 1024)) {
            printRow("pre-filter alone " + name + " (4, 0.1)",
                     measure(repeats, [&] { return timeBilateral(file); }), padded);
            // A grey photo as a grey file is read: three equal channels.
            cv::Mat grey;
            cv::cvtColor(scaled, grey, cv::COLOR_BGR2GRAY);
            cv::cvtColor(grey, grey, cv::COLOR_GRAY2BGR);
            const std::string greyFile = writePhoto(grey, dir, name + "-grey");
            printRow("grey photo " + name + " / in colour",
                     measure(repeats, [&] { return timeRun(greyFile, false); },
                             [&] { return timeRun(file, false); }),
                     padded);
            std::remove(greyFile.c_str());
            printRow("two runs " + name + " at once, both done",
                     measure(repeats, [&] { return timeTogether(file, 2); }));
            printRow("two runs " + name + " one after the other",
                     measure(repeats, [&] { return timeOneAfterAnother(file, 2); }));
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
