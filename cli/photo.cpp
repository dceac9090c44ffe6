#include "cli/photo.h"

#include "quenza/image_file.h"
#include "quenza/job.h"

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace quenza::cli {

namespace {

namespace fs = std::filesystem;

using Kind = PhotoOutcome::Kind;

PhotoOutcome failed(std::string message)
{
    return {Kind::Failed, std::move(message), 0};
}

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

// Why nothing could be written at `output`, checked before any work: the
// format, and a folder that exists and may be written to.
std::string outputProblem(const std::string& output)
{
    if (fs::path(output).extension().empty() || !cv::haveImageWriter(output))
        return "unknown image format extension (use .png, .jpg, .bmp, .tif, ...)";
    std::string folder = fs::path(output).parent_path().string();
    if (folder.empty())
        folder = ".";
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(info.st_mode))
        return "'" + folder + "' is not a folder";
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return std::strerror(errno);
    return {};
}

} // namespace

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0
           && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

PhotoOutcome smoothPhoto(const std::string& input, const std::string& output,
                         const Options& options, bool replace, const StopFlag* stop,
                         ProgressCell* progress)
{
    if (sameFile(input, output)) {
        return {Kind::SameFile,
                "INPUT and OUTPUT are the same file (" + quoted(input) + "); the input is never replaced",
                0};
    }
    const ImageFileCheck check = checkImageFile(input, options.maxPixels);
    if (check.status == ImageFileCheck::Status::TooLarge)
        return failed(quoted(input) + ": " + check.problem + " (--max-pixels raises the limit)");
    if (!check.ok())
        return failed("cannot read " + quoted(input) + ": " + check.problem);
    if (const std::string problem = outputProblem(output); !problem.empty())
        return failed("cannot write " + quoted(output) + ": " + problem);
    struct stat existing {};
    if (!replace && ::lstat(output.c_str(), &existing) == 0)
        return failed(quoted(output) + " exists already (--overwrite replaces it)");

    JobOptions job;
    job.device = options.device;
    job.progress = progress;
    job.stop = stop;
    job.maxPixels = options.maxPixels;
    const JobResult result = runJob(input, options.parameters, job);
    if (result.status == JobResult::Status::Stopped)
        return {Kind::Stopped, {}, 0};
    if (!result.ok())
        return failed(quoted(input) + ": " + result.error);

    if (const std::string problem = writeImageAtomically(output, result.eightBit); !problem.empty())
        return failed("cannot write " + quoted(output) + ": " + problem);
    return {Kind::Done, {}, result.milliseconds};
}

} // namespace quenza::cli
