// Start-up of quenza-smooth as a whole process: `quenza-smooth --version` (or
// the command given) run RUNS times after one warm-up, each as a fresh process,
// with the kernel's own accounting of it (wait4): wall time, processor time (user
// + system) and peak resident memory, as medians with their range; and the
// number of shared libraries the program loads before main (the dynamic
// loader's own list, as ldd prints it).
//
// With --camera-photo WxH instead of a command, it times the whole process of
// smoothing a camera-size photo: a sample photograph scaled to W × H and written
// as JPEG, then `quenza-smooth PHOTO OUT.jpg` with the default settings.
//
// Usage: quenza_bench_startup [--runs N] [COMMAND [ARG...] | --camera-photo WxH]
#include "quenza/image_file.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Run {
    double wall = 0;      // seconds
    double processor = 0; // seconds, user + system
    double peakMiB = 0;
};

// Runs the command with standard output and error on /dev/null (or, when
// `traceLibraries`, the loader's list of libraries into `listing`).
Run runOnce(const std::vector<std::string>& command, bool traceLibraries = false,
            std::string* listing = nullptr)
{
    int pipeFds[2] = {-1, -1};
    if (traceLibraries && ::pipe(pipeFds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(traceLibraries ? pipeFds[1] : null, 1);
        ::dup2(null, 2);
        if (traceLibraries)
            ::setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (traceLibraries) {
        ::close(pipeFds[1]);
        char buffer[4096];
        for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            listing->append(buffer, size_t(got));
        ::close(pipeFds[0]);
    }
    int status = 0;
    rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        std::perror("wait4");
        std::exit(1);
    }
    Run run;
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.processor = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                    + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peakMiB = double(usage.ru_maxrss) / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the command failed (status %d)\n", status);
        std::exit(1);
    }
    return run;
}

void printRow(const char* name, std::vector<double> values, const char* unit, double scale)
{
    std::sort(values.begin(), values.end());
    std::printf("%-28s median %8.1f %s   (%.1f to %.1f)\n", name, values[values.size() / 2] * scale,
                unit, values.front() * scale, values.back() * scale);
}

// A sample photograph scaled to `size` and written as a JPEG, as a camera gives
// it; the file's name, or an empty string when it cannot be made.
std::string cameraPhoto(const std::string& size, const std::string& folder)
{
    int width = 0, height = 0;
    if (std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2 || width < 1 || height < 1)
        return {};
    const cv::Mat sample = quenza::readImageFile(QUENZA_SAMPLES_DIR "/astronaut.png").image;
    if (sample.empty())
        return {};
    cv::Mat photo;
    cv::resize(sample, photo, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    const std::string path = folder + "/camera-" + size + ".jpg";
    return quenza::writeImageAtomically(path, photo).empty() ? path : std::string();
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 15;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) {
        runs = std::max(1, std::atoi(argv[2]));
        first = 3;
    }
    std::vector<std::string> command;
    for (int i = first; i < argc; ++i)
        command.emplace_back(argv[i]);
    if (command.empty())
        command = {QUENZA_SMOOTH_EXE, "--version"};
    std::string scratch;
    if (command.size() == 2 && command[0] == "--camera-photo") {
        char folder[] = "/tmp/quenza-bench-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        scratch = folder;
        const std::string photo = cameraPhoto(command[1], scratch);
        if (photo.empty()) {
            std::fprintf(stderr, "--camera-photo takes WIDTHxHEIGHT, e.g. 4000x3000\n");
            return 2;
        }
        command = {QUENZA_SMOOTH_EXE, photo, scratch + "/out.jpg"};
    }

    std::string listing;
    runOnce(command, true, &listing);
    int libraries = 0;
    for (size_t at = 0; (at = listing.find(".so", at)) != std::string::npos; ++libraries)
        at = listing.find('\n', at);
    // The kernel's virtual library is in the list but loads nothing.
    if (listing.find("linux-vdso") != std::string::npos)
        --libraries;

    runOnce(command); // warm-up: the files are in the page cache from here on
    std::vector<double> wall, processor, peak;
    for (int i = 0; i < runs; ++i) {
        const Run run = runOnce(command);
        wall.push_back(run.wall);
        processor.push_back(run.processor);
        peak.push_back(run.peakMiB);
    }
    std::printf("%s", command[0].c_str());
    for (size_t i = 1; i < command.size(); ++i)
        std::printf(" %s", command[i].c_str());
    std::printf(": %d runs, each a fresh process\n", runs);
    printRow("wall time", wall, "ms", 1000.0);
    printRow("processor time (user + sys)", processor, "ms", 1000.0);
    printRow("peak memory", peak, "MiB", 1.0);
    std::printf("%-28s %d\n", "shared libraries loaded", libraries);
    if (!scratch.empty())
        std::filesystem::remove_all(scratch);
    return 0;
}
