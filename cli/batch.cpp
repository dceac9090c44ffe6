/*
 * Runs a batch from the command line. It makes the output folder and takes the engine's plan for
 * the inputs. It then keeps up to photosAtOnce BackgroundJobs running, each on one planned photo.
 * A loop starts jobs while slots are free and waits up to 100 ms for any job to finish. It passes
 * the stop flag on to the running jobs, and reports and removes the finished ones until every
 * photo is counted.
 */
#include "cli/batch.h"

#include "cli/photo.h"
#include "quenza/background_job.h"
#include "quenza/image_file.h"

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

namespace quenza::cli {

namespace {

namespace fs = std::filesystem;

} // namespace

// Copies only what the plan needs; device, parameters, jobs and overwrite stay in Options and
// reach each run through photoRequest.
BatchOptions batchOptions(const Options& options)
{
    BatchOptions batch;
    batch.inputs = options.inputs;
    batch.outputDir = options.outputDir;
    batch.format = options.format;
    batch.suffix = options.suffix;
    batch.recursive = options.recursive;
    return batch;
}

int runBatch(const Options& options, Terminal& terminal, const Interruption& interruption)
{
    std::error_code error;
    fs::create_directories(options.outputDir, error);
    if (error || !fs::is_directory(options.outputDir)) {
        terminal.error("cannot make the folder '" + options.outputDir + "': "
                       + (error ? error.message() : std::string("a file is in the way")));
        return 1;
    }
    // The plan gets the stop flag so that a long scan of folders can end early; a stopped plan
    // returns the interruption's status before any photo starts.
    const BatchPlan plan = planBatch(batchOptions(options), &interruption.stopFlag());
    if (plan.stopped)
        return interruption.exitStatus();
    for (const std::string& warning : plan.warnings)
        terminal.error("warning: " + warning);
    const std::vector<PlannedPhoto>& photos = plan.photos;
    if (photos.empty()) {
        terminal.error("found no image files to smooth in the inputs given");
        return 1;
    }

    const size_t jobs = size_t(photosAtOnce(options.jobs, photos.size()));
    const StopFlag& stop = interruption.stopFlag();
    const auto t0 = std::chrono::steady_clock::now();

    // The runs in progress, each with the photo it smooths; a run that ends
    // wakes the loop below, which reports it and starts the next photo.
    struct Running {
        size_t photo;
        std::unique_ptr<BackgroundJob> job;
    };
    std::mutex endedMutex;
    std::condition_variable ended;
    std::vector<Running> running; // after what its runs' callbacks use, so it goes first
    size_t next = 0;
    size_t done = 0;
    bool anyFailed = false;

    // Reports one finished run; Done and Stopped leave anyFailed alone, while SameFile and every
    // other status set it.
    auto report = [&](const PlannedPhoto& photo, const JobResult& result) {
        if (!result.warning.empty())
            terminal.error("warning: '" + photo.output + "': " + result.warning);
        switch (result.status) {
        case JobResult::Status::Done:
            if (options.printTime) {
                char line[64];
                std::snprintf(line, sizeof line, ": Running time %.3fs",
                              double(result.milliseconds) / 1000.0);
                terminal.print(photo.input + line);
            }
            return;
        case JobResult::Status::Stopped:
            return;
        case JobResult::Status::SameFile:
            terminal.error("'" + photo.input + "': its output is the photo itself; it is never replaced");
            break;
        default:
            terminal.error(failureText(result, photo.input, photo.output));
            break;
        }
        anyFailed = true;
    };

    while (done < photos.size()) {
        // Photos the plan marked with a problem count as done and failed without a job; once stop
        // is set, no new job starts.
        while (running.size() < jobs && next < photos.size() && !stop.load()) {
            const size_t i = next++;
            const PlannedPhoto& photo = photos[i];
            if (!photo.problem.empty()) {
                terminal.error(photo.problem);
                anyFailed = true;
                ++done;
                continue;
            }
            std::error_code folderError;
            fs::create_directories(fs::path(photo.output).parent_path(), folderError);
            auto job = std::make_unique<BackgroundJob>(
                photoRequest(photo.input, photo.output, options, options.overwrite), [&] {
                    const std::lock_guard<std::mutex> lock(endedMutex);
                    ended.notify_all();
                });
            running.push_back({i, std::move(job)});
        }
        // Empty here only when stop kept the remaining photos from starting, so done stays short
        // of the total.
        if (running.empty())
            break; // stopped before the rest could start
        terminal.drawCount(done, photos.size(), photos[running.front().photo].input);
        {
            std::unique_lock<std::mutex> lock(endedMutex);
            // The 100 ms bound keeps the count redrawn and the stop flag looked at even when no
            // run ends.
            ended.wait_for(lock, std::chrono::milliseconds(100), [&] {
                return std::any_of(running.begin(), running.end(),
                                   [](const Running& r) { return r.job->finished(); });
            });
        }
        // Every running job is asked again each round while stop is set; each still ends through
        // finished() and is reported below.
        if (stop.load()) {
            for (Running& r : running)
                r.job->requestStop();
        }
        for (auto it = running.begin(); it != running.end();) {
            if (!it->job->finished()) {
                ++it;
                continue;
            }
            report(photos[it->photo], it->job->result());
            ++done;
            it = running.erase(it);
        }
    }
    terminal.clearBar();

    // An interruption wins over failures: the status is 128 plus the signal even if every photo
    // was written.
    if (interruption.signal() != 0)
        return interruption.exitStatus();
    if (options.printTime) {
        char line[96];
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::snprintf(line, sizeof line, "Total time %.3fs for %zu photo%s", seconds, photos.size(),
                      photos.size() == 1 ? "" : "s");
        terminal.print(line);
    }
    return anyFailed ? 1 : 0;
}

} // namespace quenza::cli
