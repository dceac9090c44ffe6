// One smoothing job, the single way every front end runs the engine: the desktop
// program's worker, quenza-smooth, the Python module and the benchmarks.
#pragma once

#include "quenza/devices.h"
#include "quenza/parameters.h"
#include "quenza/run_control.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>

namespace quenza {

struct JobOptions {
    Device device = Device::Cpu;
    ProgressCell* progress = nullptr; // per cent, written by the job's thread; may be null
    const StopFlag* stop = nullptr;   // read between steps, also while waiting for the GPU
    // File input only: refuse images with more pixels than this (0: no limit),
    // from the header, before anything is decoded.
    std::int64_t maxPixels = 0;
    // File input only: when not empty, the file must still hold an image of this
    // size (the one a caller loaded and shows), else the job fails.
    cv::Size expectedSize;
};

struct JobResult {
    enum class Status {
        Done,
        Stopped,       // the stop flag was set
        BadParameters, // λ, κ or σ refused; `error` is the rule broken
        BadInput,      // unreadable, damaged, cut short, too large or changed file; bad array
        OutOfMemory,
        DeviceFailure, // no usable card or FFT library, or the card failed
        Failed,        // anything else the engine raised
    };
    Status status = Status::Failed;
    std::string error; // empty when Done: one readable clause otherwise

    // The smoothed image at the input's size: `smoothed` in single precision,
    // nominally 0…1 (not clamped), `eightBit` ×255, rounded to nearest and
    // saturated, which is how results are shown and saved. Three channels B, G, R,
    // or one for a grey image in memory.
    cv::Mat smoothed;
    cv::Mat eightBit;
    // Wall-clock time of the smoothing, from a steady clock: from the start of
    // the run (for the GPU, once it is this run's turn) to the result, reading
    // the file included, the 8-bit conversion not.
    std::int64_t milliseconds = 0;

    bool ok() const { return status == Status::Done; }
    float seconds() const { return float(double(milliseconds) / 1000.0); }
};

// Smooths the image file `fileName` (read afresh, as 8-bit B, G, R) by
// sparse-gradient smoothing. Runs on the calling thread; any number of CPU jobs
// may run at once and share the cores; GPU jobs (card or emulated) run one at a
// time, the others waiting their turn. Never throws: every failure becomes a
// status and a message.
JobResult runJob(const std::string& fileName, const SmoothingParameters& parameters,
                 const JobOptions& options = {});

// The same on an image in memory: CV_8UC3 (B, G, R) or CV_8UC1 (grey), or the
// same in CV_32F with values in 0…1; any step (a view into a larger image
// works). A grey image is smoothed as three equal channels, exactly as a grey
// file is, and comes back grey. A floating-point image goes to the CPU solver as
// it is; the pre-filter and the GPU work on bytes, so there it is rounded to
// 8 bits first. Other types or an empty image: BadInput.
JobResult runJob(const cv::Mat& image, const SmoothingParameters& parameters,
                 const JobOptions& options = {});

} // namespace quenza
