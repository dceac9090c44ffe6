// quenza-smooth: smooths one photo, or many into a folder, from the command line.
#include "cli/batch.h"
#include "cli/interruption.h"
#include "cli/options.h"
#include "cli/photo.h"
#include "cli/terminal.h"
#include "quenza/background_job.h"

#include <opencv2/core/utils/logger.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

using namespace quenza;
using namespace quenza::cli;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// How often the progress bar is redrawn and a signal looked for.
constexpr std::chrono::milliseconds kRedraw{100};

int usageError(const std::string& message)
{
    std::fprintf(stderr, "quenza-smooth: %s\nTry 'quenza-smooth --help' for more information.\n",
                 message.c_str());
    return kExitUsage;
}

int runSingle(const Options& options, Terminal& terminal, const Interruption& interruption)
{
    BackgroundJob job(photoRequest(options.input, options.output, options, true));
    while (!job.waitFor(kRedraw)) {
        if (interruption.stopFlag().load(std::memory_order_relaxed))
            job.requestStop();
        if (const float percent = job.progress(); percent >= 0.0f)
            terminal.drawPercent(percent);
    }
    terminal.clearBar();

    const JobResult& result = job.result();
    if (!result.warning.empty())
        terminal.error("warning: '" + options.output + "': " + result.warning);
    switch (result.status) {
    case JobResult::Status::Done:
        if (options.printTime) {
            char line[48];
            std::snprintf(line, sizeof line, "Running time %.3fs", double(result.seconds()));
            terminal.print(line);
        }
        return interruption.signal() ? interruption.exitStatus() : 0;
    case JobResult::Status::SameFile:
        // Exit status 2 like a usage error, but the command is well formed, so
        // the one line that says what is wrong is enough: no pointer to --help.
        terminal.error("INPUT and options.outputPUT are the same file ('" + options.input
                       + "'); the input is never replaced");
        return kExitUsage;
    case JobResult::Status::Stopped:
        return interruption.exitStatus();
    default:
        break;
    }
    terminal.error(failureText(result, options.input, options.output));
    return kExitFailure;
}

} // namespace

int main(int argc, char** argv)
{
    // Before any other thread exists, so that every thread inherits the mask.
    const Interruption interruption;
    // A file size limit makes writes fail with EFBIG, reported like a full disk,
    // instead of killing the process with the output half-written.
    std::signal(SIGXFSZ, SIG_IGN);
    // The image libraries' own warnings would come on top of the one line per
    // failure this tool prints.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);

    const ParseResult parsed = parseArguments({argv + 1, argv + argc});
    if (!parsed.error.empty())
        return usageError(parsed.error);
    const Options& options = parsed.options;
    if (options.showHelp) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (options.showVersion) {
        std::fputs(versionText().c_str(), stdout);
        return 0;
    }

    Terminal terminal(!options.quiet && ::isatty(STDERR_FILENO));
    if (const std::string problem = deviceProblem(options.device); !problem.empty()) {
        // Said before any work, and without blaming the input file.
        terminal.error(std::string("--device ") + deviceName(options.device) + ": " + problem
                       + "; use --device cpu or --device emulated");
        return kExitFailure;
    }
    return options.batch() ? runBatch(options, terminal, interruption)
                           : runSingle(options, terminal, interruption);
}
