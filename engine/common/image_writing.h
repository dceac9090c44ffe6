// Writing an image file whole or not at all, with the cause of a failure in a
// form the job can sort: the text, and the errno behind it.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace quenza {

struct ImageWrite {
    std::string problem; // empty on success
    int errorNumber = 0; // errno of the failed call (EEXIST: kept an existing file), else 0
    std::string note;    // a success with something to tell: the replaced file's owner not kept
    bool ok() const { return problem.empty(); }
};

// writeImageAtomically, which also says why it failed. Without `replace`, the
// final step puts the file in place only where none exists at that moment (a
// file that another writer put there meanwhile survives): EEXIST otherwise.
ImageWrite writeImage(const std::string& path, const cv::Mat& image, bool replace);

} // namespace quenza
