/*
 * Helpers the command-line tests use to make input photos, to read back what a run left on disk,
 * and to compute the engine's own answer for comparison. singleRunResult runs one job in-process,
 * and largestDifference holds the tool's written image against that answer.
 */
#include "tests/cli/photo_files.h"

#include "quenza/job.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace quenza::test {

namespace fs = std::filesystem;

std::string readBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // Reads to end of file through the stream buffer, so every byte is kept as stored; a file that
    // failed to open yields an empty string.
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_TRUE(file.good()) << path;
}

std::vector<std::string> listing(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code error;
    // Iteration errors end the walk instead of throwing, so an unreadable folder gives a partial
    // or empty listing.
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

void writePhoto(const std::string& path, int cols, int rows, const std::string& sample)
{
    const cv::Mat photo = samplePhoto(sample);
    // The crop must fit inside the sample, or the cv::Rect below would reach outside the image.
    ASSERT_GE(photo.cols, cols);
    ASSERT_GE(photo.rows, rows);
    writeImage(path, photo(cv::Rect(0, 0, cols, rows)));
}

cv::Mat singleRunResult(const std::string& input, const SmoothingParameters& parameters)
{
    SmoothingRequest request;
    request.inputFile = input;
    request.parameters = parameters;
    const JobResult result = runJob(request);
    EXPECT_TRUE(result.ok()) << input << ": " << result.error;
    return result.eightBit;
}

cv::Mat decoded(const std::string& path) { return cv::imread(path, cv::IMREAD_UNCHANGED); }

double largestDifference(const cv::Mat& a, const cv::Mat& b)
{
    // -1 can never be a NORM_INF result, so it marks a mismatch that a test can assert on.
    if (a.empty() || b.empty() || a.size() != b.size() || a.type() != b.type())
        return -1.0;
    return cv::norm(a, b, cv::NORM_INF);
}

} // namespace quenza::test
