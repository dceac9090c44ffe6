// Files around a quenza-smooth run: making inputs, reading what landed on disk,
// and the result a single run gives, to compare the tool's outputs with.
#pragma once

#include "quenza/parameters.h"

#include <opencv2/core.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace quenza::test {

// The file's bytes, or an empty string when it cannot be read.
std::string readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::string& bytes);

// The names under `dir`, hidden ones included, sorted; below subfolders as
// "sub/name". Temporary files of a writer show up here.
std::vector<std::string> listing(const std::filesystem::path& dir);

// A crop of one of the shipped photographs, `cols` × `rows`, written as `path`.
void writePhoto(const std::string& path, int cols, int rows, const std::string& sample = "coffee.png");

// What one run of the engine on the file gives, in 8 bits: what quenza-smooth
// writes for it. Fails the test when the run fails.
cv::Mat singleRunResult(const std::string& input, const SmoothingParameters& parameters = {});

// The image in the file, as stored (cv::IMREAD_UNCHANGED); empty when it does
// not decode.
cv::Mat decoded(const std::string& path);

// Largest difference between two images, or -1 when either is empty or their
// size or type differ.
double largestDifference(const cv::Mat& a, const cv::Mat& b);

} // namespace quenza::test
