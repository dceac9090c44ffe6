// The smoothing job: the parameters checked, the input checked, the device chosen
// and waited for, the run timed, the result converted, every failure named.
#include "quenza/job.h"

#include "engine/common/image_formats.h"
#include "engine/cpu/processimage_cpu.h"
#include "engine/gpu/gpu_turn.h"
#include "engine/gpu/processimage_gpu.h"
#include "quenza/image_file.h"

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <new>
#include <optional>

namespace quenza {

namespace {

using Status = JobResult::Status;
using Clock = std::chrono::steady_clock;

JobResult failure(Status status, std::string error)
{
    JobResult result;
    result.status = status;
    result.error = std::move(error);
    return result;
}

std::optional<JobResult> refuseParameters(const SmoothingParameters& p)
{
    if (const auto problem = findParameterProblem(p))
        return failure(Status::BadParameters, std::string(fieldName(problem->field)) + " " + problem->text);
    return std::nullopt;
}

GpuDevice gpuDeviceFor(Device device)
{
    return device == Device::Emulated ? GpuDevice::Emulated : defaultGpuDevice();
}

// Runs `smooth` (which returns the CV_32FC3 result) with the clock around it,
// after waiting for the GPU's turn where it is needed, and turns whatever it
// throws into a status.
template <typename Smooth>
JobResult timedRun(const JobOptions& options, Smooth&& smooth)
{
    JobResult result;
    try {
        std::optional<GpuTurn> turn;
        if (options.device != Device::Cpu)
            turn.emplace(options.stop);
        const Clock::time_point t0 = Clock::now();
        result.smoothed = smooth();
        const Clock::time_point t1 = Clock::now();
        result.milliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
        result.status = Status::Done;
    } catch (const RunStopped& e) {
        return failure(Status::Stopped, e.what());
    } catch (const cv::Exception& e) {
        // err is the readable message; what() adds the source location.
        const std::string text = e.err.empty() ? std::string(e.what()) : e.err;
        switch (e.code) {
        case cv::Error::StsNoMem:
            return failure(Status::OutOfMemory, "not enough memory to smooth this image");
        case cv::Error::StsOutOfRange:
            return failure(Status::BadParameters, text);
        case cv::Error::StsObjectNotFound:
            return failure(Status::BadInput, text);
        case cv::Error::GpuNotSupported:
        case cv::Error::GpuApiCallError:
            return failure(Status::DeviceFailure, text);
        default:
            return failure(Status::Failed, text);
        }
    } catch (const std::bad_alloc&) {
        return failure(Status::OutOfMemory, "not enough memory to smooth this image");
    } catch (const std::exception& e) {
        return failure(Status::Failed, e.what());
    } catch (...) {
        return failure(Status::Failed, "unknown error");
    }
    try {
        result.eightBit = toEightBit(result.smoothed);
    } catch (const std::bad_alloc&) {
        return failure(Status::OutOfMemory, "not enough memory to smooth this image");
    } catch (const cv::Exception&) {
        return failure(Status::OutOfMemory, "not enough memory to smooth this image");
    }
    return result;
}

} // namespace

JobResult runJob(const std::string& fileName, const SmoothingParameters& p,
                 const JobOptions& options)
{
    if (auto refused = refuseParameters(p))
        return *refused;
    if (const std::string problem = deviceProblem(options.device); !problem.empty())
        return failure(Status::DeviceFailure, problem);

    // The header is looked at before the pipeline decodes anything, so a file
    // that grew past the limit, or changed since the caller loaded it, costs
    // nothing and is named for what it is.
    const ImageFileCheck check = checkImageFile(fileName, options.maxPixels);
    if (!check.ok())
        return failure(Status::BadInput, unreadableText(fileName, check.problem));
    if (!options.expectedSize.empty()) {
        const cv::Size found(check.width, check.height);
        const cv::Size turned(check.height, check.width);
        if (found != options.expectedSize && turned != options.expectedSize) {
            return failure(Status::BadInput,
                           "the image file \"" + fileName + "\" has changed since it was loaded: it is now "
                               + std::to_string(check.width) + " × " + std::to_string(check.height)
                               + " pixels");
        }
    }

    return timedRun(options, [&] {
        if (options.device == Device::Cpu) {
            return processImageCpu(fileName, p.lambda, p.kappa, p.useBilateral, p.sigmaS,
                                   p.sigmaR, options.progress, options.stop);
        }
        return processImageGpuOn(gpuDeviceFor(options.device), fileName, p.lambda, p.kappa,
                                 p.useBilateral, p.sigmaS, p.sigmaR, options.progress,
                                 options.stop);
    });
}

JobResult runJob(const cv::Mat& image, const SmoothingParameters& p, const JobOptions& options)
{
    if (auto refused = refuseParameters(p))
        return *refused;
    const int depth = image.depth();
    const int channels = image.channels();
    if (image.empty() || image.dims != 2 || (depth != CV_8U && depth != CV_32F)
        || (channels != 1 && channels != 3)) {
        return failure(Status::BadInput,
                       "the image must be a non-empty 8-bit or single-precision array with 1 "
                       "(grey) or 3 (B, G, R) channels");
    }
    if (const std::string problem = deviceProblem(options.device); !problem.empty())
        return failure(Status::DeviceFailure, problem);

    JobResult result = timedRun(options, [&] {
        cv::Mat colour = image;
        if (channels == 1)
            cv::cvtColor(image, colour, cv::COLOR_GRAY2BGR);
        if (options.device == Device::Cpu) {
            return smoothImageCpu(colour, p.lambda, p.kappa, p.useBilateral, p.sigmaS, p.sigmaR,
                                  options.progress, options.stop);
        }
        return smoothImageGpuOn(gpuDeviceFor(options.device), colour, p.lambda, p.kappa,
                                p.useBilateral, p.sigmaS, p.sigmaR, options.progress,
                                options.stop);
    });
    if (result.ok() && channels == 1) {
        // The three channels of a grey photo come out equal; one of them is the answer.
        cv::extractChannel(result.smoothed, result.smoothed, 0);
        cv::extractChannel(result.eightBit, result.eightBit, 0);
    }
    return result;
}

} // namespace quenza
