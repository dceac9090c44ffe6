// The engine's side of the codec plugin (opencv_plugin.h): found and loaded the
// first time a file needs it, once per process, from any thread.
#pragma once

#include "engine/common/codecs/codec.h"

namespace quenza::codecs {

// Through OpenCV's imread: the pixels it gives, or why not (the plugin missing,
// for one).
Decoded decodeWithOpenCv(const Bytes& bytes, const std::string& format);

// Whether OpenCV has an encoder for `extension` (lower case, dot included).
bool openCvCanEncode(const std::string& extension);

// Through OpenCV's imencode; an empty string on success, else why not.
std::string encodeWithOpenCv(const std::string& extension, const cv::Mat& image, Bytes& bytes);

} // namespace quenza::codecs
