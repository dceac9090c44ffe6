// Times and peak memory of processImageCpu on a real photo scaled to square sizes.
// Each case runs in a child process of its own so its peak resident size is its
// own. Prints figures only; it asserts nothing.
#include "engine/cpu/processimage_cpu.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Case {
    int side;
    bool bilateral;
};

struct Figures {
    double seconds = 0;
    double peakMiB = 0;
    bool ok = false;
};

Figures runInChild(const std::string& file, const Case& c)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        double seconds = -1;
        try {
            const auto t0 = std::chrono::steady_clock::now();
            quenza::processImageCpu(file, 0.02f, 2.0f, c.bilateral, 4.0f, 0.1f, nullptr);
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        } catch (...) {
        }
        (void)!::write(fds[1], &seconds, sizeof seconds);
        ::_exit(seconds < 0 ? 1 : 0);
    }
    ::close(fds[1]);
    Figures f;
    double seconds = -1;
    const bool got = ::read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
    ::close(fds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    f.ok = got && seconds >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    f.seconds = seconds;
    f.peakMiB = usage.ru_maxrss / 1024.0;
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string photo = argc > 1 ? argv[1] : QUENZA_SAMPLES_DIR "/coffee.png";
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const cv::Mat source = cv::imread(photo, cv::IMREAD_COLOR);
    if (source.empty()) {
        std::fprintf(stderr, "bench: cannot read %s\n", photo.c_str());
        return 1;
    }
    std::printf("processImageCpu, lambda 0.02, kappa 2, photo %s, median of %d runs\n",
                photo.c_str(), repeats);
    std::printf("%-11s %-10s %10s %14s\n", "size", "pre-filter", "time (s)", "peak (MiB)");
    const std::string dir = std::filesystem::temp_directory_path().string();
    for (const Case c : {Case{512, false}, Case{512, true}, Case{1024, false}, Case{1024, true},
                         Case{2048, false}, Case{2048, true}}) {
        cv::Mat scaled;
        cv::resize(source, scaled, cv::Size(c.side, c.side), 0, 0, cv::INTER_CUBIC);
        const std::string file = dir + "/quenza-bench-" + std::to_string(::getpid()) + "-"
                                 + std::to_string(c.side) + ".png";
        cv::imwrite(file, scaled);
        std::vector<double> times;
        double peak = 0;
        bool ok = true;
        for (int r = 0; r < repeats && ok; ++r) {
            const Figures f = runInChild(file, c);
            ok = f.ok;
            times.push_back(f.seconds);
            peak = std::max(peak, f.peakMiB);
        }
        std::remove(file.c_str());
        std::sort(times.begin(), times.end());
        const std::string size = std::to_string(c.side) + "x" + std::to_string(c.side);
        if (!ok)
            std::printf("%-11s %-10s %10s\n", size.c_str(), c.bilateral ? "yes" : "no", "failed");
        else
            std::printf("%-11s %-10s %10.3f %14.1f\n", size.c_str(), c.bilateral ? "yes" : "no",
                        times[times.size() / 2], peak);
        std::fflush(stdout);
    }
    return 0;
}
