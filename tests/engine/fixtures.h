// Small images and files for the engine tests.
#pragma once

#include "quenza/run_control.h"

#include <opencv2/core.hpp>

#include <filesystem>
#include <string>

namespace quenza::test {

// A fresh, empty directory removed again at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Reproducible noise in [lo, hi], any float type and channel count.
cv::Mat randomImage(int rows, int cols, int type, double lo, double hi, uint64_t seed = 1);

// One of the shipped photographs, read as 8-bit B, G, R.
cv::Mat samplePhoto(const std::string& name);
std::string samplePath(const std::string& name);

// The file decoded as a run reads it (8-bit B, G, R); fails the test if it cannot be.
cv::Mat readPhoto(const std::string& path);

// The CPU pipeline on a file read as a run reads it, with the parameters given
// one by one.
cv::Mat smoothFileCpu(const std::string& path, float lambda, float kappa, bool bilateral,
                      float sigmaS, float sigmaR, ProgressCell* progress,
                      const StopFlag* stop = nullptr);

// Writes `image` to `path` (format from the extension) and fails the test if it cannot.
void writeImage(const std::string& path, const cv::Mat& image);

// Share of samples whose absolute difference exceeds `levels` (8-bit images).
double shareBeyond(const cv::Mat& a, const cv::Mat& b, int levels);

} // namespace quenza::test
