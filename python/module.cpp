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
    "the image must be a numpy.ndarray of dtype uint8 or float32 (values 0..1), of shape "
    "(H, W, 3) with channels in B, G, R order or (H, W) for grey, H and W at least 1";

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
    if (const auto problem = quenza::findParameterProblem(s.parameters))
        raise(PyExc_ValueError, std::string(quenza::fieldName(problem->field)) + " " + problem->text);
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

[[noreturn]] void raiseFailure(const JobResult& result, bool fromFile)
{
    using Status = JobResult::Status;
    switch (result.status) {
    case Status::BadParameters:
        raise(PyExc_ValueError, result.error);
    case Status::BadInput:
        if (fromFile)
            raise(PyExc_OSError, "cannot read " + quoted(result.path) + ": " + result.problem);
        raise(PyExc_ValueError, result.error);
    case Status::SameFile:
        raise(PyExc_ValueError, "input and output are the same file (" + quoted(result.path)
                                    + "); the input is never replaced");
    case Status::BadOutput:
        raise(PyExc_OSError, "cannot write " + quoted(result.path) + ": " + result.problem);
    case Status::OutputExists:
        raise(PyExc_FileExistsError,
              quoted(result.path) + " exists already (overwrite=True replaces it)");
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

struct InputImage {
    py::array array; // keeps the pixels `mat` points into alive
    cv::Mat mat;
    bool grey = false;
    bool isFloat = false;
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
    if (channels == 3 && array.strides(2) != item)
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
    const py::dtype dtype = in.array.dtype();
    const bool isByte = dtype.equal(py::dtype::of<std::uint8_t>());
    in.isFloat = dtype.equal(py::dtype::of<float>());
    if (!isByte && !in.isFloat)
        raise(PyExc_TypeError, std::string(kAccepted) + "; got " + std::string(py::repr(dtype)));
    const py::ssize_t ndim = in.array.ndim();
    if (!(ndim == 2 || (ndim == 3 && in.array.shape(2) == 3)))
        raise(PyExc_ValueError, std::string(kAccepted) + "; got shape " + shapeText(in.array));
    if (in.array.shape(0) == 0 || in.array.shape(1) == 0)
        raise(PyExc_ValueError, std::string(kAccepted) + "; got the empty shape " + shapeText(in.array));
    if (in.array.shape(0) > INT_MAX || in.array.shape(1) > INT_MAX)
        raise(PyExc_ValueError, "the image is too large: " + shapeText(in.array));
    in.grey = ndim == 2;
    const int channels = in.grey ? 1 : 3;

    if (!fitsMat(in.array, channels)) {
        in.array = in.isFloat ? py::array(py::array_t<float, py::array::c_style>::ensure(in.array))
                              : py::array(py::array_t<std::uint8_t, py::array::c_style>::ensure(in.array));
        if (!in.array)
            throw py::error_already_set();
    }
    const int type = CV_MAKETYPE(in.isFloat ? CV_32F : CV_8U, channels);
    const int rows = int(in.array.shape(0));
    const int cols = int(in.array.shape(1));
    const size_t step = rows == 1 ? size_t(cv::Mat::AUTO_STEP) : size_t(in.array.strides(0));
    in.mat = cv::Mat(rows, cols, type, const_cast<void*>(in.array.data()), step);
    if (in.isFloat && !cv::checkRange(in.mat, true))
        raise(PyExc_ValueError, "the image holds values that are not finite numbers (NaN or infinity)");
    return in;
}

// The result as a new NumPy array that owns its pixels (the Mat's buffer, so
// nothing is copied unless the result is a view into a padded image).
py::array toArray(const cv::Mat& result, bool grey)
{
    auto* kept = new cv::Mat(result.isContinuous() ? result : result.clone());
    py::capsule owner(kept, [](void* mat) { delete static_cast<cv::Mat*>(mat); });
    const py::ssize_t item = py::ssize_t(kept->elemSize1());
    const py::ssize_t rowStep = py::ssize_t(kept->step[0]);
    const py::dtype dtype = kept->depth() == CV_32F ? py::dtype::of<float>() : py::dtype::of<std::uint8_t>();
    if (grey)
        return py::array(dtype, {py::ssize_t(kept->rows), py::ssize_t(kept->cols)}, {rowStep, item},
                         kept->data, owner);
    return py::array(dtype, {py::ssize_t(kept->rows), py::ssize_t(kept->cols), py::ssize_t(3)},
                     {rowStep, 3 * item, item}, kept->data, owner);
}

// --- Entry points ---------------------------------------------------------------

py::array smooth(const py::object& image, double lam, double kappa, bool bilateral, double sigmaS,
                 double sigmaR, const std::string& device, const Progress& progress)
{
    const RunSettings s = settings(lam, kappa, bilateral, sigmaS, sigmaR, device);
    const InputImage in = inputImage(image);
    quenza::SmoothingRequest request;
    request.image = in.mat;
    request.parameters = s.parameters;
    request.device = s.device;
    const JobResult result = runWithGilReleased(std::move(request), progress);
    if (!result.ok())
        raiseFailure(result, false);
    return toArray(in.isFloat ? result.smoothed : result.eightBit, in.grey);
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
    request.image = in.mat;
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
    const double lam = shortestDecimal(defaults.lambda);
    const double kappa = shortestDecimal(defaults.kappa);
    const double sigmaS = shortestDecimal(defaults.sigmaS);
    const double sigmaR = shortestDecimal(defaults.sigmaR);
    const char* device = quenza::deviceName(quenza::SmoothingRequest{}.device);

    m.doc() = "The engine of quenza: sparse-gradient smoothing for arrays and image files.";
    m.attr("__version__") = quenza::kVersion;

    m.def("smooth", &smooth, py::arg("image"), py::arg("lam") = lam, py::arg("kappa") = kappa,
          py::kw_only(), py::arg("bilateral") = defaults.useBilateral, py::arg("sigma_s") = sigmaS,
          py::arg("sigma_r") = sigmaR, py::arg("device") = device, py::arg("progress") = py::none(),
          R"(Smooths a photo by sparse-gradient smoothing and returns the result.

image: a numpy.ndarray, either uint8 of shape (H, W, 3) with the channels in
    B, G, R order (as cv2.imread gives them; convert an RGB image first, e.g.
    with image[..., ::-1]) or (H, W) for grey; or float32 of the same shapes with
    values in 0..1. Any strides will do: slices and other views are accepted.
lam: the smoothing weight lambda, 0 < lam < 100000; larger gives fewer, flatter
    regions.
kappa: the updating weight, > 1; smaller is slower and finer.
bilateral: run the edge-preserving bilateral pre-filter first, with spatial
    deviation sigma_s (pixels, >= 0) and range deviation sigma_r (on the 0..1
    scale, >= 0).
device: "cpu", "gpu" (an NVIDIA card) or "emulated" (the card's computation
    run on the CPU: slow); devices() lists those this machine offers.
progress: called with the fraction done (0..1) now and then during the run
    and with 1.0 at its end, on the calling thread with the GIL held.

Returns a new array of the image's shape and dtype: uint8 results are rounded
to nearest (as the desktop program shows and saves them); float32 results are
nominally 0..1 but not clamped. The pre-filter and the GPU work on 8-bit
values, so there a float32 image is rounded to 8 bits first.

The GIL is released while the engine computes, so threads can smooth photos in
parallel. Ctrl+C (KeyboardInterrupt), or any exception the progress callback
raises, stops the run at its next step and is raised here.

Raises TypeError or ValueError for an array of another dtype, shape or an empty
one; ValueError with the engine's reason for a refused parameter or an unknown
device; MemoryError when the memory for the run cannot be had; RuntimeError
when the device fails or is not available here.)");

    m.def("smooth_file", &smoothFile, py::arg("input"), py::arg("output"), py::arg("lam") = lam,
          py::arg("kappa") = kappa, py::kw_only(), py::arg("bilateral") = defaults.useBilateral,
          py::arg("sigma_s") = sigmaS, py::arg("sigma_r") = sigmaR, py::arg("device") = device,
          py::arg("overwrite") = true, py::arg("progress") = py::none(),
          R"(Smooths the image file `input` and writes the 8-bit result to `output`.

The output's format is the one its extension names (.png, .jpg, .bmp, .tif,
...). It appears whole or not at all: the result is written to a temporary file
beside it that is then renamed over it, so an existing file is either replaced
or left as it was. The input is never replaced: naming the same file twice (or
a link to it) is refused. Colour files are smoothed as B, G, R, grey files as
three equal channels; the options are those of smooth().

overwrite: replace an existing output (the default); when False, an existing
    output raises FileExistsError before anything is computed.

Raises ValueError for a refused parameter, an unknown device or output == input;
OSError when the input cannot be read or the output cannot be written (an
extension no encoder writes included), checked before the run where possible;
MemoryError and RuntimeError as smooth() does.)");

    m.def("devices", &devices,
          "The devices this machine offers, as names smooth() accepts: \"cpu\" first, then \"gpu\" "
          "when a CUDA card and its FFT library are found, and \"emulated\".");

    m.def("image_files", &imageFiles, py::arg("folder"),
          R"(The image files directly in `folder`, as sorted file names.

These are the files a batch over the folder smooths: names with an image
format's extension (any case), hidden files (a leading '.') and subfolders left
out. Raises OSError when the folder cannot be read.)");

    m.def("result_file_name", &quenza::resultFileName, py::arg("name"), py::arg("format") = "",
          py::arg("suffix") = "",
          R"(The name a batch gives the result of the input file `name`.

The stem of `name` plus `suffix`, with the extension `format` ("png", "jpg",
...; empty: the input's own where that format can be written, else png). A
folder part of `name` is kept.)");

    // The defaults again, for quenza.batch's options.
    py::dict defaultOptions;
    defaultOptions["lam"] = lam;
    defaultOptions["kappa"] = kappa;
    defaultOptions["bilateral"] = defaults.useBilateral;
    defaultOptions["sigma_s"] = sigmaS;
    defaultOptions["sigma_r"] = sigmaR;
    defaultOptions["device"] = device;
    m.attr("_defaults") = defaultOptions;

    m.def("_parameter_problem", &parameterProblem, py::arg("lam"), py::arg("kappa"),
          py::arg("bilateral"), py::arg("sigma_s"), py::arg("sigma_r"));
    m.def("_plan_batch", &planBatch, py::arg("inputs"), py::arg("output_dir"),
          py::arg("format") = "", py::arg("suffix") = "", py::arg("recursive") = false);
    m.def("_photos_at_once", &quenza::photosAtOnce, py::arg("requested"), py::arg("photos"));
    m.def("_time_job", &timeJob, py::arg("image"), py::arg("lam"), py::arg("kappa"),
          py::arg("repeats"));
}
