#include "cli/photo.h"

#include "quenza/image_file.h"
#include "quenza/job.h"

#include <sys/stat.h>

namespace quenza::cli {

namespace {

using Kind = PhotoOutcome::Kind;

PhotoOutcome failed(std::string message)
{
    return {Kind::Failed, std::move(message), 0};
}

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

} // namespace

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
    if (const std::string problem = imageWriteProblem(output); !problem.empty())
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
