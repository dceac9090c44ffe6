// quenza._engine: the engine's job for NumPy arrays and image files, and the
// name rules of a folder batch. The package quenza re-exports what is public.
//
// Every run goes to the engine's background job while the calling thread waits
// with the GIL released, in short slices: between slices it takes the GIL back
// to let Python handle signals (Ctrl+C) and to call the progress callback. Any
// exception there stops the run, and its thread is joined before the exception
// leaves, so nothing outlives the call.
#include "quenza/background_job.h"
#include "quenza/batch_plan.h"
#include "quenza/devices.h"
#include "quenza/image_file.h"
#include "quenza/job.h"
#include "quenza/parameters.h"
#include "quenza/run_control.h"
#include "quenza/version.h"

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

using quenza::Device;
using quenza::JobResult;
using quenza::SmoothingParameters;
using Progress = std::optional<std::function<void(double)>>;

// How long the waiting thread sleeps between looks at signals and progress:
// short enough that Ctrl+C and the progress callback feel immediate, long
// enough that the waits cost nothing next to a run.
constexpr std::chrono::milliseconds kSlice{25};

constexpr const char* kAccepted =
    "the image must be a numpy.ndarray of dtype uint8, uint16, float32 or float64 (floats with "
    "values 0..1), of shape (H, W) for grey, (H, W, 3) with channels in B, G, R order or "
    "(H, W, 4) in B, G, R, alpha order, H and W at least 1";

[[noreturn]] void raise(PyObject* type, const std::string& message)
{
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// The shortest decimal that reads back as `value` in single precision, as a
// double: the engine's default 0.02f is shown as 0.02, not 0.019999999552965164.
double shortestDecimal(float value)
{
    char text[32];
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, double(value));
        if (std::strtof(text, nullptr) == value)
            break;
    }
    return std::strtod(text, nullptr);
}

// Python floats are doubles; the engine works in single precision. A value that
// single precision cannot hold would reach the engine's rules as 0 or infinity
// and be refused for a reason the caller never gave, so it is refused here.
float single(const char* name, double value)
{
    const float narrowed = float(value);
    if (std::isfinite(value) && (!std::isfinite(narrowed) || (value != 0.0 && narrowed == 0.0f))) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", value);
        raise(PyExc_ValueError, std::string(name) + " " + text + " is out of the range of single precision");
    }
    return narrowed;
}

struct RunSettings {
    SmoothingParameters parameters;
    Device device = Device::Cpu;
};

RunSettings settings(double lam, double kappa, bool bilateral, double sigmaS, double sigmaR,
                     const std::string& device)
{
    RunSettings s;
    s.parameters.lambda = single("lambda", lam);
    s.parameters.kappa = single("kappa", kappa);
    s.parameters.useBilateral = bilateral;
    s.parameters.sigmaS = single("sigma_s", sigmaS);
    s.parameters.sigmaR = single("sigma_r", sigmaR);
    // The parameters themselves are the job's to refuse, as for every front end.
    const std::optional<Device> parsed = quenza::parseDevice(device);
    if (!parsed)
        raise(PyExc_ValueError, "device '" + device + "' is not one of cpu, gpu, emulated");
    s.device = *parsed;
    return s;
}

// Runs `request` in the background and waits for it as described at the top.
JobResult runWithGilReleased(quenza::SmoothingRequest request, const Progress& progress)
{
    auto job = std::make_unique<quenza::BackgroundJob>(std::move(request));
    // On every way out — the end of the run, Ctrl+C, an exception from the
    // callback — the run is stopped (a no-op once it has ended) and joined.
    struct Stopper {
        std::unique_ptr<quenza::BackgroundJob>& job;
        ~Stopper()
        {
            job->requestStop();
            const py::gil_scoped_release release;
            job.reset();
        }
    } stopper{job};

    float reported = -1.0f;
    for (;;) {
        bool done = false;
        {
            const py::gil_scoped_release release;
            done = job->waitFor(kSlice);
        }
        if (done)
            break;
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
        const float percent = job->progress();
        if (progress && percent >= 0.0f && percent != reported) {
            reported = percent;
            (*progress)(std::min(1.0, double(percent) / 100.0));
        }
    }
    JobResult result = job->result();
    if (progress && result.ok())
        (*progress)(1.0);
    return result;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// A file's failure as Python's own: where a system call failed, OSError(errno,
// reason, file), which Python turns into the subclass that errno stands for
// (FileNotFoundError, PermissionError, IsADirectoryError, FileExistsError…),
// with `errno`, `strerror` (the engine's bare reason) and `filename` set, so that
// `except FileNotFoundError` works as it does for open(). Where the data is at
// fault (a damaged image, an unknown extension) no errno applies: a plain
// OSError with `message`.
[[noreturn]] void raiseFileError(const JobResult& result, const std::string& message)
{
    if (result.errorNumber == 0)
        raise(PyExc_OSError, message);
    const py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
        result.errorNumber, result.problem, result.path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raiseFailure(const JobResult& result, bool fromFile)
{
    using Status = JobResult::Status;
    switch (result.status) {
    case Status::BadParameters:
        raise(PyExc_ValueError, result.error);
    case Status::BadInput:
        if (fromFile)
            raiseFileError(result, "cannot read " + quoted(result.path) + ": " + result.problem);
        raise(PyExc_ValueError, result.error);
    case Status::SameFile:
        raise(PyExc_ValueError, "input and output are the same file (" + quoted(result.path)
                                    + "); the input is never replaced");
    case Status::BadOutput:
    case Status::OutputExists:
        raiseFileError(result, "cannot write " + quoted(result.path) + ": " + result.problem);
    case Status::TooLarge:
    case Status::InputChanged:
        raise(PyExc_OSError, result.error);
    case Status::OutOfMemory:
        raise(PyExc_MemoryError, result.error);
    case Status::Done:
    case Status::Stopped: // only ever asked for by an exception, which is raised instead
    case Status::DeviceFailure:
    case Status::Failed:
        break;
    }
    raise(PyExc_RuntimeError, result.error);
}

// --- Arrays -------------------------------------------------------------------

// The OpenCV depth of an accepted dtype (native byte order only), or -1.
int depthOf(const py::dtype& dtype)
{
    if (dtype.equal(py::dtype::of<std::uint8_t>()))
        return CV_8U;
    if (dtype.equal(py::dtype::of<std::uint16_t>()))
        return CV_16U;
    if (dtype.equal(py::dtype::of<float>()))
        return CV_32F;
    if (dtype.equal(py::dtype::of<double>()))
        return CV_64F;
    return -1;
}

py::dtype dtypeOf(int depth)
{
    switch (depth) {
    case CV_8U:
        return py::dtype::of<std::uint8_t>();
    case CV_16U:
        return py::dtype::of<std::uint16_t>();
    case CV_32F:
        return py::dtype::of<float>();
    default:
        return py::dtype::of<double>();
    }
}

struct InputImage {
    py::array array; // keeps the pixels `colour` may point into alive
    // What the engine is given: the input's own pixels where they are bytes or
    // single precision (a view, no copy), else the same scaled to 0…1 in single
    // precision; one channel (grey) or three (B, G, R).
    cv::Mat colour;
    cv::Mat alpha; // an (H, W, 4) array's fourth channel, as given; empty otherwise
    int depth = CV_8U; // the input's
};

std::string shapeText(const py::array& array)
{
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i)
        text += (i ? ", " : "") + std::to_string(array.shape(i));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// Whether OpenCV can take the array's pixels as they lie: pixels and channels
// packed along a row, rows at a positive step that is a whole number of
// elements, and aligned data. Slices of a larger image qualify; reversed,
// strided or broadcast views are copied first.
bool fitsMat(const py::array& array, int channels)
{
    const py::ssize_t item = array.itemsize();
    const py::ssize_t rows = array.shape(0);
    const py::ssize_t cols = array.shape(1);
    if (reinterpret_cast<std::uintptr_t>(array.data()) % std::uintptr_t(item) != 0)
        return false;
    if (channels > 1 && array.strides(2) != item)
        return false;
    if (cols > 1 && array.strides(1) != item * channels)
        return false;
    const py::ssize_t step = array.strides(0);
    return rows == 1 || (step >= cols * channels * item && step % item == 0);
}

InputImage inputImage(const py::object& object)
{
    if (!py::isinstance<py::array>(object))
        raise(PyExc_TypeError, std::string(kAccepted) + "; got " + std::string(py::str(py::type::of(object))));
    InputImage in;
    in.array = py::reinterpret_borrow<py::array>(object);
    // The dtype and the shape by name only: the array's repr could run to
    // thousands of numbers.
    in.depth = depthOf(in.array.dtype());
    const py::ssize_t ndim = in.array.ndim();
    const py::ssize_t channels = ndim == 2 ? 1 : ndim == 3 ? in.array.shape(2) : 0;
    if (in.depth < 0 || !(ndim == 2 || (ndim == 3 && (channels == 3 || channels == 4)))) {
        raise(PyExc_TypeError, std::string(kAccepted) + "; got an array of dtype "
                                   + std::string(py::str(in.array.dtype())) + " and shape "
                                   + shapeText(in.array));
    }
    if (in.array.shape(0) == 0 || in.array.shape(1) == 0)
        raise(PyExc_ValueError, std::string(kAccepted) + "; got the empty shape " + shapeText(in.array));
    if (in.array.shape(0) > INT_MAX || in.array.shape(1) > INT_MAX)
        raise(PyExc_ValueError, "the image is too large: " + shapeText(in.array));

    if (!fitsMat(in.array, int(channels))) {
        in.array = py::array::ensure(in.array, py::array::c_style | py::detail::npy_api::NPY_ARRAY_ALIGNED_);
        if (!in.array)
            throw py::error_already_set();
    }
    const int rows = int(in.array.shape(0));
    const int cols = int(in.array.shape(1));
    const size_t step = rows == 1 ? size_t(cv::Mat::AUTO_STEP) : size_t(in.array.strides(0));
    const cv::Mat given(rows, cols, CV_MAKETYPE(in.depth, int(channels)),
                        const_cast<void*>(in.array.data()), step);

    cv::Mat colour = given;
    if (channels == 4) {
        colour.create(rows, cols, CV_MAKETYPE(in.depth, 3));
        in.alpha.create(rows, cols, CV_MAKETYPE(in.depth, 1));
        cv::Mat parts[] = {colour, in.alpha};
        const int fromTo[] = {0, 0, 1, 1, 2, 2, 3, 3};
        cv::mixChannels(&given, 1, parts, 2, fromTo, 4);
    }
    // uint16 and float64 go to the engine as single precision in 0…1, the
    // engine's own scale for floating-point images: uint16 keeps all of its
    // 65536 levels that way, where bytes would keep 256.
    if (in.depth == CV_16U)
        colour.convertTo(in.colour, CV_32F, 1.0 / 65535.0);
    else if (in.depth == CV_64F)
        colour.convertTo(in.colour, CV_32F);
    else
        in.colour = colour;
    // After the conversion, so that float64 values single precision cannot
    // hold are caught as the infinities they became.
    if (in.colour.depth() == CV_32F && !cv::checkRange(in.colour, true))
        raise(PyExc_ValueError, "the image holds values that are not finite numbers (NaN or infinity)");
    return in;
}

// The result in the input's dtype and layout: bytes as the engine rounds them,
// single precision as it is, float64 widened, uint16 scaled back to 0…65535
// (rounded to nearest and saturated, as bytes are), an alpha channel put back
// as it was given.
cv::Mat resultFor(const InputImage& in, const JobResult& result)
{
    cv::Mat colour;
    switch (in.depth) {
    case CV_8U:
        colour = result.eightBit;
        break;
    case CV_16U:
        result.smoothed.convertTo(colour, CV_16U, 65535.0);
        break;
    case CV_64F:
        result.smoothed.convertTo(colour, CV_64F);
        break;
    default:
        colour = result.smoothed;
        break;
    }
    if (in.alpha.empty())
        return colour;
    cv::Mat merged(colour.rows, colour.cols, CV_MAKETYPE(in.depth, 4));
    const cv::Mat parts[] = {colour, in.alpha};
    const int fromTo[] = {0, 0, 1, 1, 2, 2, 3, 3};
    cv::mixChannels(parts, 2, &merged, 1, fromTo, 4);
    return merged;
}

// The result as a new NumPy array that owns its pixels (the Mat's buffer, so
// nothing is copied unless the result is a view into a padded image).
py::array toArray(const cv::Mat& result)
{
    auto* kept = new cv::Mat(result.isContinuous() ? result : result.clone());
    py::capsule owner(kept, [](void* mat) { delete static_cast<cv::Mat*>(mat); });
    const py::ssize_t item = py::ssize_t(kept->elemSize1());
    const py::ssize_t channels = kept->channels();
    const py::ssize_t rowStep = py::ssize_t(kept->step[0]);
    const py::dtype dtype = dtypeOf(kept->depth());
    if (channels == 1)
        return py::array(dtype, {py::ssize_t(kept->rows), py::ssize_t(kept->cols)}, {rowStep, item},
                         kept->data, owner);
    return py::array(dtype, {py::ssize_t(kept->rows), py::ssize_t(kept->cols), channels},
                     {rowStep, channels * item, item}, kept->data, owner);
}

// --- Entry points ---------------------------------------------------------------

py::array smooth(const py::object& image, double lam, double kappa, bool bilateral, double sigmaS,
                 double sigmaR, const std::string& device, const Progress& progress)
{
    const RunSettings s = settings(lam, kappa, bilateral, sigmaS, sigmaR, device);
    const InputImage in = inputImage(image);
    quenza::SmoothingRequest request;
    request.image = in.colour;
    request.parameters = s.parameters;
    request.device = s.device;
    const JobResult result = runWithGilReleased(std::move(request), progress);
    if (!result.ok())
        raiseFailure(result, false);
    return toArray(resultFor(in, result));
}

void smoothFile(const fs::path& inputPath, const fs::path& outputPath, double lam, double kappa,
                bool bilateral, double sigmaS, double sigmaR, const std::string& device,
                bool overwrite, const Progress& progress)
{
    const std::string input = inputPath.string();
    const std::string output = outputPath.string();
    const RunSettings s = settings(lam, kappa, bilateral, sigmaS, sigmaR, device);
    quenza::SmoothingRequest request;
    request.inputFile = input;
    request.outputFile = output;
    request.replaceOutput = overwrite;
    request.parameters = s.parameters;
    request.device = s.device;
    const JobResult result = runWithGilReleased(std::move(request), progress);
    if (!result.ok())
        raiseFailure(result, true);
}

std::vector<std::string> devices()
{
    std::vector<std::string> names;
    for (const Device device : quenza::availableDevices())
        names.emplace_back(quenza::deviceName(device));
    return names;
}

std::vector<std::string> imageFiles(const fs::path& folder)
{
    std::string problem;
    std::vector<std::string> names = quenza::folderImageFiles(folder.string(), &problem);
    if (!problem.empty())
        raise(PyExc_OSError, "cannot read the folder " + quoted(folder.string()) + ": " + problem);
    return names;
}

// For quenza.batch: the engine's batch plan, as (photos, warnings, stopped)
// with each photo (input, output, problem or None), so that the Python batch
// names, finds and refuses exactly as quenza-smooth -o does.
py::tuple planBatch(const std::vector<std::string>& inputs, const std::string& outputDir,
                    const std::string& format, const std::string& suffix, bool recursive)
{
    quenza::BatchOptions options;
    options.inputs = inputs;
    options.outputDir = outputDir;
    options.format = format;
    options.suffix = suffix;
    options.recursive = recursive;
    quenza::BatchPlan plan;
    {
        const py::gil_scoped_release release;
        plan = quenza::planBatch(options);
    }
    py::list photos;
    for (const quenza::PlannedPhoto& photo : plan.photos) {
        photos.append(py::make_tuple(photo.input, photo.output,
                                     photo.problem.empty() ? py::object(py::none())
                                                           : py::object(py::str(photo.problem))));
    }
    return py::make_tuple(photos, plan.warnings, plan.stopped);
}

// For quenza.batch, which reports a refused option before it starts a cluster:
// the parameter's name and the engine's reason, or None.
std::optional<std::pair<std::string, std::string>> parameterProblem(double lam, double kappa,
                                                                     bool bilateral, double sigmaS,
                                                                     double sigmaR)
{
    SmoothingParameters p;
    p.lambda = float(lam);
    p.kappa = float(kappa);
    p.useBilateral = bilateral;
    p.sigmaS = float(sigmaS);
    p.sigmaR = float(sigmaR);
    if (const auto problem = quenza::findParameterProblem(p))
        return std::make_pair(std::string(quenza::fieldName(problem->field)), problem->text);
    return std::nullopt;
}

// For the benchmark: the wall time of each of `repeats` bare runJob calls on the
// array as smooth would see it, with the 8-bit conversion, timed in C++ with
// the GIL released, so that the module's own cost is the difference.
std::vector<double> timeJob(const py::object& image, double lam, double kappa, int repeats)
{
    SmoothingParameters p;
    p.lambda = float(lam);
    p.kappa = float(kappa);
    const InputImage in = inputImage(image);
    std::vector<double> seconds;
    quenza::SmoothingRequest request;
    request.image = in.colour;
    request.parameters = p;
    const py::gil_scoped_release release;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const JobResult result = quenza::runJob(request);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!result.ok()) {
            const py::gil_scoped_acquire acquire;
            raiseFailure(result, false);
        }
    }
    return seconds;
}

} // namespace

PYBIND11_MODULE(_engine, m)
{
    const SmoothingParameters defaults;
    m.doc() = "The engine of quenza: sparse-gradient smoothing for arrays and image files. The "
              "package's functions check their arguments' types and call these.";
    m.attr("__version__") = quenza::kVersion;

    // The engine's defaults, for the package's signatures and quenza.batch's
    // options: one place for them.
    py::dict defaultOptions;
    defaultOptions["lam"] = shortestDecimal(defaults.lambda);
    defaultOptions["kappa"] = shortestDecimal(defaults.kappa);
    defaultOptions["bilateral"] = defaults.useBilateral;
    defaultOptions["sigma_s"] = shortestDecimal(defaults.sigmaS);
    defaultOptions["sigma_r"] = shortestDecimal(defaults.sigmaR);
    defaultOptions["device"] = quenza::deviceName(quenza::SmoothingRequest{}.device);
    m.attr("_defaults") = defaultOptions;

    m.def("smooth", &smooth, py::arg("image"), py::arg("lam"), py::arg("kappa"),
          py::arg("bilateral"), py::arg("sigma_s"), py::arg("sigma_r"), py::arg("device"),
          py::arg("progress"), "quenza.smooth's work, its arguments' types checked by it.");
    m.def("smooth_file", &smoothFile, py::arg("input"), py::arg("output"), py::arg("lam"),
          py::arg("kappa"), py::arg("bilateral"), py::arg("sigma_s"), py::arg("sigma_r"),
          py::arg("device"), py::arg("overwrite"), py::arg("progress"),
          "quenza.smooth_file's work, its arguments' types checked by it.");
    m.def("devices", &devices, "quenza.devices's work.");
    m.def("image_files", &imageFiles, py::arg("folder"), "quenza.image_files's work.");
    m.def("result_file_name", &quenza::resultFileName, py::arg("name"), py::arg("format"),
          py::arg("suffix"), "quenza.result_file_name's work: `format` without its dot.");

    m.def("_parameter_problem", &parameterProblem, py::arg("lam"), py::arg("kappa"),
          py::arg("bilateral"), py::arg("sigma_s"), py::arg("sigma_r"));
    m.def("_plan_batch", &planBatch, py::arg("inputs"), py::arg("output_dir"),
          py::arg("format") = "", py::arg("suffix") = "", py::arg("recursive") = false);
    m.def("_photos_at_once", &quenza::photosAtOnce, py::arg("requested"), py::arg("photos"));
    m.def("_time_job", &timeJob, py::arg("image"), py::arg("lam"), py::arg("kappa"),
          py::arg("repeats"));
}
