// One smoothing request, the single way every front end runs the engine: the
// desktop program's worker, quenza-smooth, the Python module and the benchmarks
// fill a SmoothingRequest and hand it to runJob (or to a BackgroundJob, which
// runs it on a thread of its own).
#pragma once

#include "quenza/devices.h"
#include "quenza/image_file.h"
#include "quenza/parameters.h"
#include "quenza/run_control.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>

namespace quenza {

struct SmoothingRequest {
    // The source: an image file, read once (its header probed, the limit below
    // applied and the pixels decoded from those same bytes), or, when
    // `inputFile` is empty, an image in memory: CV_8UC3 (B, G, R) or CV_8UC1
    // (grey), or the same in CV_32F with values in 0…1, any step (a view into a
    // larger image works). A grey image comes back grey. A floating-point
    // image goes to the CPU solver as it is; the pre-filter and the GPU work on
    // bytes, so there it is rounded to 8 bits first.
    std::string inputFile;
    cv::Mat image;

    // When not empty, the 8-bit result is written here, whole or not at all,
    // in the format its extension names. Whether it can be (its format, its
    // folder) is checked before any work, and naming the input file itself
    // (also through a link) is refused. An existing file is replaced only with
    // `replaceOutput`; without it, a file that exists already, or one that
    // another writer puts there while this run computes, is kept and the run
    // fails with OutputExists.
    std::string outputFile;
    bool replaceOutput = true;

    SmoothingParameters parameters;
    Device device = Device::Cpu;

    // File input only: refuse images with more pixels than this (0: no limit),
    // from the header, before anything is decoded; and files larger than any
    // image within it could be, before they are read.
    std::int64_t maxPixels = kDefaultMaxPixels;
    // File input only: when not empty, the file must hold an image of this size
    // (either way round: a recorded orientation may turn it), the one a caller
    // loaded and shows, else the run fails with InputChanged.
    cv::Size expectedSize;
};

struct JobResult {
    enum class Status {
        Done,
        Stopped,       // the stop flag was set; nothing was written
        BadParameters, // λ, κ or σ refused; `error` is the rule broken
        BadInput,      // unreadable, damaged or cut short file; a bad array
        TooLarge,      // the file's header claims more pixels than maxPixels
        InputChanged,  // the file no longer holds an image of the expected size
        SameFile,      // the output names the input file (by device and inode)
        BadOutput,     // the output cannot be written (found before or after the run)
        OutputExists,  // the output exists (or appeared) and was not to be replaced
        OutOfMemory,
        DeviceFailure, // no usable card or FFT library, or the card failed
        Failed,        // anything else the engine raised
    };
    Status status = Status::Failed;
    // Empty when Done: one readable clause otherwise, naming the file where a
    // file is at fault ("cannot read the image file "a.png": …").
    std::string error;
    // For the statuses about a file: the bare reason, without the file's name
    // ("No such file or directory", "the image data is damaged"), so that a
    // front end can word the message its own way; the file concerned; and the
    // errno of a failed system call on it (0 when the fault is in the data).
    std::string problem;
    std::string path;
    int errorNumber = 0;
    // Done, with something the user should hear about the output file (a clause
    // to follow its name): the replaced file's owner could not be kept. Empty
    // otherwise.
    std::string warning;

    // The smoothed image at the input's size: `smoothed` in single precision,
    // nominally 0…1 (not clamped), `eightBit` ×255, rounded to nearest and
    // saturated, which is how results are shown and saved. Three channels B, G,
    // R, or one for a grey image in memory.
    cv::Mat smoothed;
    cv::Mat eightBit;
    // Wall-clock time of the smoothing, from a steady clock: from the start of
    // the run (for the GPU, once it is this run's turn) to the result, the
    // decoding of the file included; reading its bytes, the 8-bit conversion and
    // the output's write not.
    std::int64_t milliseconds = 0;

    bool ok() const { return status == Status::Done; }
    float seconds() const { return float(double(milliseconds) / 1000.0); }
};

// Runs `request` on the calling thread: the parameters, the device and the
// output's place are checked first, then the source is read, smoothed by
// sparse-gradient smoothing and, when asked, written. `progress` (per cent,
// written by this thread) and `stop` (read between steps, also while waiting
// for the GPU) may be null. Any number of CPU runs may be in progress at once
// and share the cores; GPU runs (card or emulated) run one at a time, the others
// waiting their turn. Never throws: every failure becomes a status and a message.
JobResult runJob(const SmoothingRequest& request, ProgressCell* progress = nullptr,
                 const StopFlag* stop = nullptr);

} // namespace quenza
