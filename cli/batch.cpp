#include "cli/batch.h"

#include "cli/photo.h"
#include "quenza/background_job.h"
#include "quenza/image_file.h"

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace quenza::cli {

namespace {

namespace fs = std::filesystem;

bool hidden(const fs::path& path)
{
    const std::string name = path.filename().string();
    return !name.empty() && name[0] == '.';
}

bool sameFolder(const fs::path& a, const fs::path& b)
{
    std::error_code error;
    return fs::equivalent(a, b, error);
}

// The image files of `folder`, as paths relative to it: its own files in name
// order, then (with `recursive`) those of its subfolders, each in name order,
// the output folder left out. A folder that cannot be read gives a problem line.
void folderPhotos(const fs::path& folder, const fs::path& relative, bool recursive,
                  const fs::path& outputDir, std::vector<fs::path>& found,
                  std::vector<std::string>& problems)
{
    std::string problem;
    for (const std::string& name : folderImageFiles(folder.string(), &problem))
        found.push_back(relative / name);
    if (!problem.empty()) {
        problems.push_back("cannot read the folder '" + folder.string() + "': " + problem);
        return;
    }
    if (!recursive)
        return;
    std::vector<fs::path> subfolders;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code statError;
        if (!hidden(it->path()) && it->is_directory(statError) && !sameFolder(it->path(), outputDir))
            subfolders.push_back(it->path().filename());
    }
    std::sort(subfolders.begin(), subfolders.end());
    for (const fs::path& sub : subfolders)
        folderPhotos(folder / sub, relative / sub, true, outputDir, found, problems);
}

fs::path outputName(const fs::path& relative, const Options& options)
{
    return fs::path(options.outputDir) / resultFileName(relative.string(), options.format, options.suffix);
}

} // namespace

std::vector<PlannedPhoto> planBatch(const Options& options)
{
    std::vector<PlannedPhoto> photos;
    for (const std::string& operand : options.inputs) {
        std::error_code error;
        if (fs::is_directory(operand, error)) {
            std::vector<fs::path> found;
            std::vector<std::string> problems;
            folderPhotos(operand, {}, options.recursive, options.outputDir, found, problems);
            for (const fs::path& relative : found)
                photos.push_back({(fs::path(operand) / relative).string(),
                                  outputName(relative, options).string(), {}});
            for (const std::string& problem : problems)
                photos.push_back({operand, {}, problem});
        } else {
            // Named explicitly: smoothed whatever its extension, and a missing
            // file is reported when its turn comes.
            photos.push_back({operand, outputName(fs::path(operand).filename(), options).string(), {}});
        }
    }
    std::map<std::string, std::string> firstInput;
    for (PlannedPhoto& photo : photos) {
        if (!photo.problem.empty())
            continue;
        const auto [it, fresh] = firstInput.emplace(fs::path(photo.output).lexically_normal().string(), photo.input);
        if (!fresh)
            photo.problem = "'" + photo.input + "': its output '" + photo.output
                            + "' is also the output of '" + it->second + "'";
    }
    return photos;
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
    const std::vector<PlannedPhoto> photos = planBatch(options);
    if (photos.empty()) {
        terminal.error("found no image files to smooth in the inputs given");
        return 1;
    }

    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const size_t jobs = size_t(std::min<int>(options.jobs > 0 ? options.jobs : std::min(cores, 2),
                                             int(photos.size())));
    const StopFlag& stop = interruption.stopFlag();
    const auto t0 = std::chrono::steady_clock::now();

    // The runs in progress, each with the photo it smooths; a run that ends
    // wakes the loop below, which reports it and starts the next photo.
    struct Running {
        size_t photo;
        std::unique_ptr<BackgroundJob> job;
    };
    std::vector<Running> running;
    std::mutex endedMutex;
    std::condition_variable ended;
    size_t next = 0;
    size_t done = 0;
    bool anyFailed = false;

    auto report = [&](const PlannedPhoto& photo, const JobResult& result) {
        if (!result.warning.empty())
            terminal.error("warning: " + result.warning);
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
        if (running.empty())
            break; // stopped before the rest could start
        terminal.drawCount(done, photos.size(), photos[running.front().photo].input);
        {
            std::unique_lock<std::mutex> lock(endedMutex);
            ended.wait_for(lock, std::chrono::milliseconds(100), [&] {
                return std::any_of(running.begin(), running.end(),
                                   [](const Running& r) { return r.job->finished(); });
            });
        }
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
