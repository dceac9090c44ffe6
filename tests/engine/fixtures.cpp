/*
 * Helpers for the engine tests that report trouble through googletest assertions rather than by
 * return value. A missing sample photo or an unreadable file marks the running test as failed, and
 * the caller still receives a possibly empty image. Scratch directories are named from the process
 * id, a process-wide counter and the current test's name, so parallel test processes and several
 * directories in one test never collide. Files are read through readImageFile and smoothed through
 * processImageCpu, the same path a run takes.
 */
#include "tests/engine/fixtures.h"

#include "engine/cpu/processimage_cpu.h"
#include "quenza/image_file.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <unistd.h>

namespace quenza::test {

TempDir::TempDir()
{
    // The counter is shared by every TempDir in the process, so two directories made in the same
    // test get different names.
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test the name is "test". Parameterised names contain '/', which would
    // otherwise create nested directories.
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    for (char& c : name)
        if (c == '/')
            c = '_';
    m_path = std::filesystem::temp_directory_path()
             / ("quenza-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-"
                + name);
    // Clears anything left under the same name by an earlier process that had the same pid.
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
}

TempDir::~TempDir()
{
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::file(const std::string& name) const { return (m_path / name).string(); }

cv::Mat randomImage(int rows, int cols, int type, double lo, double hi, uint64_t seed)
{
    cv::Mat image(rows, cols, type);
    cv::RNG rng(seed);
    // OpenCV's uniform fill takes lo inclusive and hi exclusive, so 0 and 256 cover every byte
    // value.
    rng.fill(image, cv::RNG::UNIFORM, lo, hi);
    return image;
}

std::string samplePath(const std::string& name) { return std::string(QUENZA_SAMPLES_DIR) + "/" + name; }

cv::Mat samplePhoto(const std::string& name)
{
    cv::Mat image = cv::imread(samplePath(name), cv::IMREAD_COLOR);
    if (image.empty())
        ADD_FAILURE() << "sample photo missing: " << samplePath(name);
    return image;
}

cv::Mat readPhoto(const std::string& path)
{
    const ImageFileRead read = readImageFile(path);
    EXPECT_TRUE(read.ok()) << path << ": " << read.problem;
    return read.image;
}

cv::Mat smoothFileCpu(const std::string& path, float lambda, float kappa, bool bilateral,
                      float sigmaS, float sigmaR, ProgressCell* progress, const StopFlag* stop)
{
    return processImageCpu(readPhoto(path), {lambda, kappa, bilateral, sigmaS, sigmaR}, progress,
                           stop);
}

void writeImage(const std::string& path, const cv::Mat& image)
{
    ASSERT_TRUE(cv::imwrite(path, image)) << path;
}

double shareBeyond(const cv::Mat& a, const cv::Mat& b, int levels)
{
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    // Viewing the difference as one channel makes each sample count on its own, and countNonZero
    // needs a single channel. For example, 3 of 30 samples beyond the limit gives 0.1.
    diff = diff.reshape(1);
    return double(cv::countNonZero(diff > levels)) / double(diff.total());
}

} // namespace quenza::test
