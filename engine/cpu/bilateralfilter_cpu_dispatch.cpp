// The CPU bilateral pre-filter: unpacks the image into planes, then hands its
// rows, in order, to the shared helper threads, each row filtered by the build
// for the active instruction set (bilateralfilter_cpu_portable.cpp,
// bilateralfilter_cpu_avx2.cpp). Every build gives the words of the
// pixel-by-pixel definition (bilateralfilter_cpu.cpp).
#include "engine/cpu/bilateralfilter_cpu.h"
#include "engine/cpu/bilateralfilter_cpu_rows.h"

#include "engine/cpu/instruction_set.h"
#include "engine/cpu/worker_pool.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

namespace quenza {

namespace portable {
extern const BilateralRows kBilateralRows;
}
#ifdef QUENZA_KERNELS_AVX2
namespace avx2 {
extern const BilateralRows kBilateralRows;
}
#endif

namespace {

// The widest group of lanes any build reads at once.
constexpr int kWidestGroup = 8;

float rowProgress(int y, int h)
{
    if (h < 2)
        return 40.0f; // a single row is the whole filter
    return static_cast<float>(y * double(0.4f) / (h - 1) * 100);
}

const double* expTable()
{
    static const std::vector<double> table = [] {
        std::vector<double> t(kExpSteps + 1);
        for (int m = 0; m <= kExpSteps; ++m)
            t[size_t(m)] = std::exp(-double(m) / 32.0);
        return t;
    }();
    return table.data();
}

const BilateralRows& rowsFor(const BilateralWindow& window)
{
#ifdef QUENZA_KERNELS_AVX2
    if (activeInstructionSet() == InstructionSet::Avx2 && avx2::kBilateralRows.accepts(window))
        return avx2::kBilateralRows;
#endif
    (void)window;
    return portable::kBilateralRows;
}

void unpack(const uint32_t* source, const BilateralPlanes& p, float* data, int first, int last)
{
    const int components = p.hasFourth ? 4 : 3;
    for (int y = first; y < last; ++y) {
        const uint32_t* in = source + size_t(y) * size_t(p.w);
        for (int c = 0; c < components; ++c) {
            float* out = data + (size_t(c) * size_t(p.h) + size_t(y)) * p.stride;
            const unsigned shift = 8u * unsigned(c);
            for (int x = 0; x < p.w; ++x)
                out[size_t(p.margin + x)] = float((in[x] >> shift) & 0xFFu) * kUnit;
            std::fill(out, out + p.margin, out[p.margin]);
            std::fill(out + p.margin + p.w, out + p.stride, out[p.margin + p.w - 1]);
        }
    }
}

} // namespace

void bilateralFilterCpu(const uint32_t* source, uint32_t* destination, float sigmaR, int w,
                        int h, int radius, const float* spatialTable, ProgressCell* progress,
                        const StopFlag* stop)
{
    if (w <= 0 || h <= 0)
        return;
    const size_t pixels = size_t(w) * size_t(h);
    if (pixels > std::numeric_limits<size_t>::max() / sizeof(Float4))
        throw std::bad_alloc();
    if (sigmaR == 0.0f) {
        // Only colours equal to the centre's weigh, and their mean is that colour;
        // averaging them in floating point could truncate it a level down.
        for (int y = 0; y < h; ++y) {
            throwIfStopRequested(stop);
            reportProgress(progress, rowProgress(y, h));
            std::copy(source + size_t(y) * w, source + size_t(y + 1) * w,
                      destination + size_t(y) * w);
        }
        return;
    }
    const CpuRunSlot slot;

    const int r = std::max(radius, 0);
    std::vector<float> spatial;
    for (int i = 0; i <= 2 * r; ++i)
        for (int j = 0; j <= 2 * r; ++j)
            spatial.push_back(spatialTable[i] * spatialTable[j]);
    const BilateralWindow window{r, spatial.data(), sigmaR * 2.0 * sigmaR, expTable()};

    // The whole source is unpacked before anything is written, so source and
    // destination may be the same buffer. The planes take 12 bytes per pixel, or
    // 16 with a fourth component (the pipeline's words have none), and are
    // written whole before they are read.
    BilateralPlanes planes{};
    planes.w = w;
    planes.h = h;
    planes.margin = r;
    planes.stride = (size_t(std::max(w, kWidestGroup)) + 2 * size_t(r) + 15) / 16 * 16;
    planes.hasFourth = std::any_of(source, source + pixels, [](uint32_t word) { return word >> 24; });
    const std::unique_ptr<float[]> data(
        new float[size_t(planes.hasFourth ? 4 : 3) * size_t(h) * planes.stride]);
    planes.data = data.get();
    parallelFor(size_t((h + 63) / 64), [&](size_t band) {
        unpack(source, planes, data.get(), int(band) * 64, std::min(h, int(band + 1) * 64));
    });
    const BilateralRows& rows = rowsFor(window);

    // Rows are handed out one at a time, in order; the progress cell is written
    // as each row is handed out, under the same lock, so it moves through the same
    // values in the same order as a single-threaded scan.
    std::mutex rowLock;
    int nextRow = 0;
    bool stopped = false;
    const auto claimRow = [&]() -> int {
        std::lock_guard<std::mutex> lock(rowLock);
        if (stopped || nextRow >= h)
            return -1;
        if (stop && stop->load(std::memory_order_relaxed)) {
            stopped = true;
            return -1;
        }
        reportProgress(progress, rowProgress(nextRow, h));
        return nextRow++;
    };
    parallelFor(size_t(cpuThreadsForThisRun()), [&](size_t) {
        for (int y = claimRow(); y >= 0; y = claimRow())
            rows.filterRow(planes, window, y, destination);
    });
    if (stopped)
        throw RunStopped();
}

} // namespace quenza
