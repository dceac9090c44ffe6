// Writing an image file whole or not at all.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace quenza::cli {

// Encodes `image` in the format named by the extension of `path` and puts it at
// `path`: written to a temporary file beside it, then renamed over it, so readers
// never see a partial file and a failure leaves any existing file as it was.
// Returns an empty string on success, else the cause of the failure.
std::string writeImageAtomically(const std::string& path, const cv::Mat& image);

} // namespace quenza::cli
