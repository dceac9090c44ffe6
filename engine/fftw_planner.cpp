#include "engine/fftw_planner.h"

#include <opencv2/core.hpp>

#include <map>
#include <memory>
#include <tuple>

namespace quenza {

namespace {

// For these one-dimensional transforms FFTW's estimate picks plans as fast as
// measured ones here (within the noise of this machine), while measuring costs
// about a second per image width, all of it on a process's first run.
constexpr unsigned kPlannerFlags = FFTW_ESTIMATE;

enum class Kind { RowForward, RowBackward, Columns };

struct FloatFree {
    void operator()(float* p) const { fftwf_free(p); }
};
using FloatBuffer = std::unique_ptr<float[], FloatFree>;

FloatBuffer scratch(size_t floats)
{
    FloatBuffer buffer(static_cast<float*>(fftwf_malloc(sizeof(float) * floats)));
    if (!buffer)
        cv::error(cv::Error::StsNoMem, "cannot allocate memory to plan a transform",
                  "fftwPlanner", __FILE__, __LINE__);
    return buffer;
}

fftwf_plan cachedPlan(Kind kind, int n, int count, int distance, int sign)
{
    // Never destroyed: plans live as long as the process, and runs on detached
    // threads may still be executing them while it exits.
    static auto* plans = new std::map<std::tuple<Kind, int, int, int, int>, fftwf_plan>();
    std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    const auto key = std::make_tuple(kind, n, count, distance, sign);
    if (const auto found = plans->find(key); found != plans->end())
        return found->second;

    // Planned on scratch arrays of the right shape and alignment; runs execute
    // the plan on their own buffers.
    const unsigned flags = kPlannerFlags;
    const size_t spectrumFloats = 2 * size_t(n / 2 + 1);
    fftwf_plan plan = nullptr;
    switch (kind) {
    case Kind::RowForward: {
        const FloatBuffer row = scratch(spectrumFloats);
        plan = fftwf_plan_dft_r2c_1d(n, row.get(), reinterpret_cast<fftwf_complex*>(row.get()),
                                     flags);
        break;
    }
    case Kind::RowBackward: {
        const FloatBuffer in = scratch(spectrumFloats);
        const FloatBuffer out = scratch(size_t(n));
        plan = fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(in.get()), out.get(),
                                     flags);
        break;
    }
    case Kind::Columns: {
        const FloatBuffer data = scratch(2 * size_t(distance) * size_t(count));
        auto* c = reinterpret_cast<fftwf_complex*>(data.get());
        plan = fftwf_plan_many_dft(1, &n, count, c, nullptr, 1, distance, c, nullptr, 1,
                                   distance, sign, flags);
        break;
    }
    }
    if (!plan)
        cv::error(cv::Error::StsError, "FFTW could not plan the transform", "fftwPlanner",
                  __FILE__, __LINE__);
    plans->emplace(key, plan);
    return plan;
}

} // namespace

std::mutex& fftwPlannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

fftwf_plan rowForwardPlan(int n) { return cachedPlan(Kind::RowForward, n, 1, 0, 0); }

fftwf_plan rowBackwardPlan(int n) { return cachedPlan(Kind::RowBackward, n, 1, 0, 0); }

fftwf_plan columnPlan(int n, int count, int distance, int sign)
{
    return cachedPlan(Kind::Columns, n, count, distance, sign);
}

} // namespace quenza
