// The smoothing job: the request checked once at this boundary (parameters,
// device, source, output), the file read once, the device waited for, the run
// timed, the result converted and written, every failure named. What lies
// below takes what it is handed.
#include "quenza/job.h"

#include "engine/common/image_formats.h"
#include "engine/common/image_reading.h"
#include "engine/common/image_writing.h"
#include "engine/cpu/processimage_cpu.h"
#include "engine/gpu/gpu_turn.h"
#include "engine/gpu/processimage_gpu.h"
#include "quenza/image_file.h"

#include <opencv2/imgproc.hpp>

#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <sys/stat.h>

namespace quenza {

namespace {

using Status = JobResult::Status;
using Clock = std::chrono::steady_clock;

// One wording for every out-of-memory path (a file read that failed with ENOMEM, OpenCV's
// StsNoMem, std::bad_alloc), so the user hears the same thing wherever the allocation failed.
constexpr const char* kNoMemory = "not enough memory to smooth this image";

// Sets only status and message; path, problem and errorNumber keep their empty or zero defaults,
// which is right for failures that concern no particular file.
JobResult failure(Status status, std::string error)
{
    JobResult result;
    result.status = status;
    result.error = std::move(error);
    return result;
}

// errorNumber defaults to 0, which front ends read as "the fault is in the data, not in a system
// call".
JobResult fileFailure(Status status, std::string error, const std::string& path,
                      std::string problem, int errorNumber = 0)
{
    JobResult result = failure(status, std::move(error));
    result.path = path;
    result.problem = std::move(problem);
    result.errorNumber = errorNumber;
    return result;
}

JobResult unreadable(const std::string& path, const ImageFileCheck& check)
{
    // ENOMEM is tested before the status so that a read that ran out of memory is reported as
    // OutOfMemory, not as a damaged or too-large file.
    if (check.errorNumber == ENOMEM)
        return fileFailure(Status::OutOfMemory, kNoMemory, path, check.problem, ENOMEM);
    if (check.status == ImageFileCheck::Status::TooLarge)
        return fileFailure(Status::TooLarge, "the image file \"" + path + "\" is too large: " + check.problem,
                           path, check.problem);
    // Everything else the check reports is BadInput, and the failed call's errno is passed on so
    // that callers can tell, for example, a missing file from a refused permission.
    return fileFailure(Status::BadInput, unreadableText(path, check.problem), path, check.problem,
                       check.errorNumber);
}

JobResult unwritable(const std::string& path, const std::string& problem, int errorNumber)
{
    // EEXIST can come from refuseOutput's lstat or from writeImage finding a file that appeared
    // during the run; either way it is OutputExists, and any other errno is BadOutput.
    if (errorNumber == EEXIST)
        return fileFailure(Status::OutputExists, "the file \"" + path + "\" exists already", path,
                           problem, errorNumber);
    return fileFailure(Status::BadOutput, "cannot write the image file \"" + path + "\": " + problem,
                       path, problem, errorNumber);
}

bool acceptedImage(const cv::Mat& image)
{
    const int depth = image.depth();
    const int channels = image.channels();
    // Only the in-memory forms the request accepts: for example, a CV_16U array or a 4-channel
    // array is refused here with BadInput.
    return !image.empty() && image.dims == 2 && (depth == CV_8U || depth == CV_32F)
           && (channels == 1 || channels == 3);
}

GpuDevice gpuDeviceFor(Device device)
{
    // Any device other than Emulated goes to the default card; this is only reached for non-CPU
    // requests.
    return device == Device::Emulated ? GpuDevice::Emulated : defaultGpuDevice();
}

// The checks that need no pixels, in the order a user would want to hear of
// them: what was asked, where it runs, what is read, where it goes.
std::optional<JobResult> refuseBeforeReading(const SmoothingRequest& request)
{
    if (const auto problem = findParameterProblem(request.parameters))
        return failure(Status::BadParameters,
                       std::string(fieldName(problem->field)) + " " + problem->text);
    if (request.inputFile.empty() && !acceptedImage(request.image)) {
        return failure(Status::BadInput,
                       "the image must be a non-empty 8-bit or single-precision array with 1 "
                       "(grey) or 3 (B, G, R) channels");
    }
    if (const std::string problem = deviceProblem(request.device); !problem.empty())
        return failure(Status::DeviceFailure, problem);
    // Only when both an input file and an output file are named; it is checked before anything is
    // read, so the input can never be overwritten by its own result.
    if (!request.outputFile.empty() && !request.inputFile.empty()
        && sameFile(request.inputFile, request.outputFile)) {
        return fileFailure(Status::SameFile,
                           "the output \"" + request.outputFile + "\" is the input file itself",
                           request.outputFile, "it is the input file");
    }
    return std::nullopt;
}

std::optional<JobResult> refuseOutput(const SmoothingRequest& request)
{
    if (request.outputFile.empty())
        return std::nullopt;
    int errorNumber = 0;
    // The format and folder are checked here, before decoding, so no pixels are computed for an
    // output that could never be written.
    if (const std::string problem = imageWriteProblem(request.outputFile, &errorNumber); !problem.empty())
        return unwritable(request.outputFile, problem, errorNumber);
    struct stat existing {};
    // lstat also succeeds for a link whose target is missing, so any entry at that name counts as
    // existing; writeImage gets replaceOutput again to catch one that appears later.
    if (!request.replaceOutput && ::lstat(request.outputFile.c_str(), &existing) == 0)
        return unwritable(request.outputFile, "it exists already", EEXIST);
    return std::nullopt;
}

std::optional<JobResult> refuseSize(const SmoothingRequest& request, const ImageFileCheck& check)
{
    const cv::Size expected = request.expectedSize;
    // An expectedSize with a zero side skips the check.
    if (expected.empty())
        return std::nullopt;
    const cv::Size found(check.width, check.height);
    const cv::Size turned(check.height, check.width);
    // Either orientation passes: with 4000 × 3000 expected, a file of 3000 × 4000 is accepted,
    // while one of 3000 × 3000 fails with InputChanged.
    if (found == expected || turned == expected)
        return std::nullopt;
    const std::string problem = "it has changed since it was loaded: it is now "
                                + std::to_string(check.width) + " × "
                                + std::to_string(check.height) + " pixels";
    return fileFailure(Status::InputChanged,
                       "the image file \"" + request.inputFile + "\" has changed since it was loaded: it is now "
                           + std::to_string(check.width) + " × " + std::to_string(check.height) + " pixels",
                       request.inputFile, problem);
}

// Turns whatever a run throws into a status.
template <typename Work>
std::optional<JobResult> guarded(Work&& work)
{
    try {
        work();
    } catch (const RunStopped& e) {
        // RunStopped derives from std::runtime_error, so it must be caught before std::exception,
        // or a stop would be reported as Failed.
        return failure(Status::Stopped, e.what());
    } catch (const cv::Exception& e) {
        // err is the readable message; what() adds the source location.
        const std::string text = e.err.empty() ? std::string(e.what()) : e.err;
        // OpenCV's error code picks the status; for example, an out-of-range argument raised below
        // is reported as the parameters' fault.
        switch (e.code) {
        case cv::Error::StsNoMem:
            return failure(Status::OutOfMemory, kNoMemory);
        case cv::Error::StsOutOfRange:
            return failure(Status::BadParameters, text);
        case cv::Error::GpuNotSupported:
        case cv::Error::GpuApiCallError:
            return failure(Status::DeviceFailure, text);
        default:
            return failure(Status::Failed, text);
        }
    } catch (const std::bad_alloc&) {
        return failure(Status::OutOfMemory, kNoMemory);
    } catch (const std::exception& e) {
        return failure(Status::Failed, e.what());
    } catch (...) {
        return failure(Status::Failed, "unknown error");
    }
    // Reached also when the work stored a failure in the result itself (an undecodable file);
    // runJob checks that separately.
    return std::nullopt;
}

cv::Mat smooth(const SmoothingRequest& request, cv::Mat&& colour, ProgressCell* progress,
               const StopFlag* stop)
{
    if (request.device == Device::Cpu)
        return processImageCpu(std::move(colour), request.parameters, progress, stop);
    return processImageGpu(gpuDeviceFor(request.device), colour, request.parameters, progress,
                           stop);
}

} // namespace

JobResult runJob(const SmoothingRequest& request, ProgressCell* progress, const StopFlag* stop)
{
    if (auto refused = refuseBeforeReading(request))
        return *refused;

    const bool fromFile = !request.inputFile.empty();
    ProbedImageFile probed;
    if (fromFile) {
        // The header is looked at before anything is decoded, so a file that
        // grew past the limit, or changed since the caller loaded it, costs
        // nothing and is named for what it is.
        probed = readAndProbe(request.inputFile, request.maxPixels);
        if (!probed.ok())
            return unreadable(request.inputFile, probed);
        if (auto refused = refuseSize(request, probed))
            return *refused;
    }
    // Checked after the input probe, so a missing or changed input is reported before any problem
    // with the output.
    if (auto refused = refuseOutput(request))
        return *refused;

    JobResult result;
    bool grey = false;
    const std::optional<JobResult> failed = guarded([&] {
        std::optional<GpuTurn> turn;
        // The turn is taken before t0, so the time spent waiting for the GPU is not counted; it is
        // released when the lambda ends, even on an exception.
        if (request.device != Device::Cpu)
            turn.emplace(stop);
        const Clock::time_point t0 = Clock::now();
        // For in-memory input this shares request.image's pixels rather than copying them.
        cv::Mat colour = request.image;
        if (fromFile) {
            ImageFileRead read = decodeProbed(std::move(probed));
            if (!read.ok()) {
                // Stored rather than thrown, so guarded returns nothing and the failure surfaces
                // at the result.ok() check below.
                result = unreadable(request.inputFile, read);
                return;
            }
            colour = std::move(read.image);
        } else if (colour.channels() == 1) {
            // Smoothed exactly as a grey file's three equal channels are, and
            // given back grey.
            grey = true;
            // Only the GPU path is given three channels; the CPU solver receives the single grey
            // channel as it is.
            if (request.device != Device::Cpu)
                cv::cvtColor(request.image, colour, cv::COLOR_GRAY2BGR);
        }
        result.smoothed = smooth(request, std::move(colour), progress, stop);
        // The clock stops here, so the channel extraction, the 8-bit conversion and the write are
        // not timed.
        result.milliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        // If the extraction or conversion below throws, guarded returns its failure instead, so
        // this Done never reaches the caller with a missing eightBit.
        result.status = Status::Done;
        if (grey) {
            // The three channels of a grey photo come out equal; one of them is
            // the answer, and only it is converted.
            cv::extractChannel(result.smoothed, result.smoothed, 0);
        }
        result.eightBit = toEightBit(result.smoothed);
    });
    if (failed)
        return *failed;
    // Catches a failure the lambda recorded in result, such as a decoding error.
    if (!result.ok())
        return result;

    if (!request.outputFile.empty()) {
        const ImageWrite written =
            writeImage(request.outputFile, result.eightBit, request.replaceOutput);
        if (!written.ok()) {
            JobResult refused = unwritable(request.outputFile, written.problem, written.errorNumber);
            // A failed write still reports how long the smoothing took.
            refused.milliseconds = result.milliseconds;
            return refused;
        }
        // Empty unless the write had something to tell the user, such as a replaced file's owner
        // that could not be kept.
        result.warning = written.note;
    }
    return result;
}

} // namespace quenza
