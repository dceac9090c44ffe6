/*
 * Builds the engine request for one photo from the parsed options and turns a failed job's result
 * into the single line printed for it. Each status with a known cause names the file involved and,
 * where one helps, the option that changes the outcome.
 */
#include "cli/photo.h"

namespace quenza::cli {

namespace {

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

} // namespace

SmoothingRequest photoRequest(const std::string& input, const std::string& output,
                              const Options& options, bool replace)
{
    SmoothingRequest request;
    request.inputFile = input;
    request.outputFile = output;
    request.replaceOutput = replace;
    request.parameters = options.parameters;
    request.device = options.device;
    request.maxPixels = options.maxPixels;
    return request;
}

// The input, output and cause texts are all passed in, so one function serves both single runs and
// batches.
std::string failureText(const JobResult& result, const std::string& input,
                        const std::string& output)
{
    using Status = JobResult::Status;
    switch (result.status) {
    case Status::TooLarge:
        return quoted(input) + ": " + result.problem + " (--max-pixels raises the limit)";
    case Status::BadInput:
        return "cannot read " + quoted(input) + ": " + result.problem;
    case Status::BadOutput:
        return "cannot write " + quoted(output) + ": " + result.problem;
    case Status::OutputExists:
        return quoted(output) + " exists already (--overwrite replaces it)";
    // Any other status falls back to the job's general error text rather than to its problem text.
    default:
        return quoted(input) + ": " + result.error;
    }
}

} // namespace quenza::cli
