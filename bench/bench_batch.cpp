// The command-line tool on many photos: a shell loop that starts quenza-smooth
// once per photo against one batch run (-o DIR), with the batch's default of
// photos at once and with one photo at a time on all cores. Prints photos per
// second and the ratios; asserts nothing.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Wraps the text in single quotes for the shell, so spaces and other shell characters in a path
// stay literal; an embedded quote becomes '\'' (close, escaped quote, reopen), e.g. a'b gives
// 'a'\''b'.
std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// `count` different photos of side × side, cut and scaled from the samples.
void makePhotos(const fs::path& dir, int count, int side)
{
    const cv::Mat sources[] = {cv::imread(QUENZA_SAMPLES_DIR "/coffee.png", cv::IMREAD_COLOR),
                               cv::imread(QUENZA_SAMPLES_DIR "/astronaut.png", cv::IMREAD_COLOR)};
    for (int i = 0; i < count; ++i) {
        const cv::Mat& source = sources[i % 2];
        // (i * 7) % 31 runs from 0 to 30, so each crop is 70 % to 100 % of the shorter side; for i
        // = 1 that is 77 %.
        const int crop = std::min(source.rows, source.cols) * (70 + (i * 7) % 31) / 100;
        // The modulus keeps the offset within 0..cols - crop, so the square crop always lies
        // inside the source.
        const int x = (i * 37) % (source.cols - crop + 1);
        const int y = (i * 53) % (source.rows - crop + 1);
        cv::Mat photo;
        cv::resize(source(cv::Rect(x, y, crop, crop)), photo, cv::Size(side, side), 0, 0,
                   cv::INTER_CUBIC);
        // Photos 2, 3, 6, 7, … are mirrored, so those cut alike from the same source still differ.
        if (i % 4 >= 2)
            cv::flip(photo, photo, 1);
        char name[32];
        // Three digits keep the files in numeric order under the shell's sorted glob up to
        // photo999.
        std::snprintf(name, sizeof name, "photo%03d.png", i);
        cv::imwrite((dir / name).string(), photo);
    }
}

double timeCommand(const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    // A failing command is reported but its time still counts, so the figures go on.
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "bench: failed: %s\n", command.c_str());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // For an even count this takes the upper of the two middle values: of four times, the third
    // smallest.
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const int side = argc > 2 ? std::max(16, std::atoi(argv[2])) : 512;
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const std::string tool = quoted(QUENZA_SMOOTH_EXE);

    // The process id keeps two benches run at once from sharing a directory.
    const fs::path root = fs::temp_directory_path() / ("quenza-bench-batch-" + std::to_string(::getpid()));
    const fs::path inputs = root / "in";
    fs::create_directories(inputs);
    makePhotos(inputs, count, side);

    // Each case and repeat writes into an emptied directory, so no output from an earlier run is
    // found there.
    auto fresh = [&](const char* name) {
        const fs::path out = root / name;
        fs::remove_all(out);
        fs::create_directories(out);
        return out;
    };
    std::vector<double> loop, batch, oneAtATime;
    for (int r = 0; r < repeats; ++r) {
        const fs::path a = fresh("loop");
        // The || exit 1 ends the loop at the first failing photo, which timeCommand then reports.
        loop.push_back(timeCommand("for f in " + quoted(inputs.string()) + "/*.png; do " + tool
                                   + " --quiet \"$f\" " + quoted(a.string())
                                   + "/\"$(basename \"$f\")\" || exit 1; done"));
        const fs::path b = fresh("batch");
        batch.push_back(timeCommand(tool + " --quiet -o " + quoted(b.string()) + " " + quoted(inputs.string())));
        const fs::path c = fresh("one");
        oneAtATime.push_back(timeCommand(tool + " --quiet --jobs 1 -o " + quoted(c.string()) + " "
                                         + quoted(inputs.string())));
    }
    fs::remove_all(root);

    const double l = medianOf(loop), b = medianOf(batch), o = medianOf(oneAtATime);
    std::printf("quenza-smooth on %d photos of %dx%d, %ld cores, median of %d runs\n", count, side,
                side, sysconf(_SC_NPROCESSORS_ONLN), repeats);
    std::printf("%-46s %9s %12s\n", "case", "time (s)", "photos/s");
    std::printf("%-46s %9.2f %12.2f\n", "shell loop of single runs", l, count / l);
    std::printf("%-46s %9.2f %12.2f\n", "one batch run (default: photos at once)", b, count / b);
    std::printf("%-46s %9.2f %12.2f\n", "one batch run, --jobs 1 (one photo, all cores)", o, count / o);
    // All cases handle the same photos, so time ratios are throughput ratios: a loop of 20 s
    // against a batch of 5 s prints 4.00x.
    std::printf("batch / loop throughput: %.2fx; batch / --jobs 1: %.2fx\n", l / b, o / b);
    return 0;
}
