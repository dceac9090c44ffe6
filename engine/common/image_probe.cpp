#include "engine/common/image_probe.h"
#include <opencv2/imgcodecs.hpp>
namespace quenza {
ImageProbe probeImage(const unsigned char* data, size_t size)
{
    ImageProbe p;
    cv::Mat m;
    try { m = cv::imdecode(cv::Mat(1, int(size), CV_8U, const_cast<unsigned char*>(data)), cv::IMREAD_COLOR); } catch (...) {}
    if (m.empty()) { p.problem = "not an image in a format this program reads"; return p; }
    p.ok = true; p.header = {"?", m.cols, m.rows};
    return p;
}
}
