// The batch plan: walking the inputs, naming the outputs, finding collisions.
#include "quenza/batch_plan.h"

#include "quenza/image_file.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <utility>

namespace quenza {

namespace {

namespace fs = std::filesystem;

using FolderId = std::pair<dev_t, ino_t>;

bool hidden(const fs::path& path)
{
    const std::string name = path.filename().string();
    return !name.empty() && name[0] == '.';
}

bool folderId(const fs::path& folder, FolderId& id)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    id = {info.st_dev, info.st_ino};
    return true;
}

class FolderWalk {
public:
    FolderWalk(const BatchOptions& options, const StopFlag* stop, BatchPlan& plan)
        : m_options(options), m_stop(stop), m_plan(plan)
    {
        m_hasOutputFolder = folderId(options.outputDir, m_outputFolder);
    }

    // The image files of `folder`, as paths relative to the input folder: its
    // own in name order, then (recursively) its subfolders'.
    void walk(const fs::path& folder, const fs::path& relative, std::vector<fs::path>& found,
              std::vector<std::string>& problems)
    {
        if (m_stop && m_stop->load(std::memory_order_relaxed)) {
            m_plan.stopped = true;
            return;
        }
        // Only a folder that holds this one can bring the walk back here: one
        // of those again is a loop. The same folder reached twice otherwise (an
        // input named twice, a second link beside the first) is walked twice,
        // and the collision rule reports its photos.
        FolderId id{};
        const bool known = folderId(folder, id);
        if (known) {
            const auto it = m_path.find(id);
            if (it != m_path.end()) {
                m_plan.warnings.push_back("skipped the folder '" + folder.string()
                                          + "': a link leads back to '" + it->second
                                          + "', which holds it (a loop)");
                return;
            }
            m_path.emplace(id, folder.string());
        }
        walkInside(folder, relative, found, problems);
        if (known)
            m_path.erase(id);
    }

private:
    void walkInside(const fs::path& folder, const fs::path& relative, std::vector<fs::path>& found,
                    std::vector<std::string>& problems)
    {
        std::string problem;
        for (const std::string& name : folderImageFiles(folder.string(), &problem))
            found.push_back(relative / name);
        if (!problem.empty()) {
            problems.push_back("cannot read the folder '" + folder.string() + "': " + problem);
            return;
        }
        if (!m_options.recursive)
            return;
        std::vector<fs::path> subfolders;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::error_code statError;
            if (hidden(it->path()) || !it->is_directory(statError))
                continue;
            FolderId sub{};
            if (m_hasOutputFolder && folderId(it->path(), sub) && sub == m_outputFolder)
                continue;
            subfolders.push_back(it->path().filename());
        }
        std::sort(subfolders.begin(), subfolders.end());
        for (const fs::path& sub : subfolders)
            walk(folder / sub, relative / sub, found, problems);
    }

    const BatchOptions& m_options;
    const StopFlag* m_stop;
    BatchPlan& m_plan;
    FolderId m_outputFolder{};
    bool m_hasOutputFolder = false;
    std::map<FolderId, std::string> m_path; // the folders the walk is inside, with their names
};

fs::path outputName(const fs::path& relative, const BatchOptions& options)
{
    return fs::path(options.outputDir)
           / resultFileName(relative.string(), options.format, options.suffix);
}

} // namespace

BatchPlan planBatch(const BatchOptions& options, const StopFlag* stop)
{
    BatchPlan plan;
    FolderWalk walk(options, stop, plan);
    for (const std::string& operand : options.inputs) {
        if (plan.stopped)
            break;
        std::error_code error;
        if (fs::is_directory(operand, error)) {
            std::vector<fs::path> found;
            std::vector<std::string> problems;
            walk.walk(operand, {}, found, problems);
            for (const fs::path& relative : found)
                plan.photos.push_back({(fs::path(operand) / relative).string(),
                                       outputName(relative, options).string(), {}});
            for (const std::string& problem : problems)
                plan.photos.push_back({operand, {}, problem});
        } else {
            // Named explicitly: smoothed whatever its extension, and a missing
            // file is reported when its turn comes.
            plan.photos.push_back(
                {operand, outputName(fs::path(operand).filename(), options).string(), {}});
        }
    }
    std::map<std::string, std::string> firstInput;
    for (PlannedPhoto& photo : plan.photos) {
        if (!photo.problem.empty())
            continue;
        const auto [it, fresh] =
            firstInput.emplace(fs::path(photo.output).lexically_normal().string(), photo.input);
        if (!fresh)
            photo.problem = "'" + photo.input + "': its output '" + photo.output
                            + "' is also the output of '" + it->second + "'";
    }
    return plan;
}

int photosAtOnce(int requested, size_t photos)
{
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const int wanted = requested > 0 ? requested : std::min(cores, 2);
    return std::max(1, int(std::min<size_t>(size_t(wanted), std::max<size_t>(photos, 1))));
}

} // namespace quenza
