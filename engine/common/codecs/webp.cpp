// WebP through libwebp: still images, lossy or lossless, alpha dropped.
// libwebp refuses a bitstream that ends before its frame does. Writing:
// lossless, as the files this program wrote have always been.
#include "engine/common/codecs/codec.h"

#include <webp/decode.h>
#include <webp/encode.h>

namespace quenza::codecs {

Decoded decodeWebp(const Bytes& bytes)
{
    Decoded result;
    WebPBitstreamFeatures features {};
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK
        || !sizeAccepted(features.width, features.height))
        return result;
    cv::Mat image(features.height, features.width, CV_8UC3);
    const size_t size = image.step * size_t(image.rows);
    if (WebPDecodeBGRInto(bytes.data(), bytes.size(), image.data, size, int(image.step)) == image.data)
        result.image = image;
    return result;
}

std::string encodeWebp(const cv::Mat& image, Bytes& bytes)
{
    cv::Mat colour = image;
    if (image.channels() == 1)
        cv::merge(std::vector<cv::Mat>(3, image), colour);
    uint8_t* encoded = nullptr;
    const size_t size = WebPEncodeLosslessBGR(colour.data, colour.cols, colour.rows,
                                              int(colour.step), &encoded);
    if (size == 0 || encoded == nullptr) {
        WebPFree(encoded);
        return "the WebP encoder could not encode the image";
    }
    bytes.assign(encoded, encoded + size);
    WebPFree(encoded);
    return {};
}

} // namespace quenza::codecs
