// PBM, PGM and PPM by hand, text and binary. The rules are those of the reader
// this program has always used: text samples are scaled from the maximum value
// to 0…255 (or, above 255, keep their high byte), binary ones are taken as they
// are (8-bit) or by their high byte (16-bit), a sample above the maximum counts
// as the maximum, and a set bit of a bitmap is black. Writing: binary, maximum
// 255, B, G, R turned to R, G, B.
#include "engine/common/codecs/codec.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quenza::codecs {

namespace {

bool isBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(int c)
{
    return c >= '0' && c <= '9';
}

class TextReader {
public:
    explicit TextReader(const Bytes& bytes) : m_bytes(bytes) {}

    size_t at() const { return m_at; }
    void seek(size_t at) { m_at = at; }

    // The next byte, or -1 past the end.
    int next() { return m_at < m_bytes.size() ? m_bytes[m_at++] : (++m_at, -1); }

    // A decimal number after blanks and #-comments, and the byte after it (with
    // `digits`, no more than that many digits and nothing after them). False on
    // anything else, the end of the file included.
    bool number(int& value, int digits = 0)
    {
        int c = next();
        while (!isDigit(c)) {
            if (c == '#') {
                do
                    c = next();
                while (c != '\n' && c != '\r' && c != -1);
                c = next();
            } else if (isBlank(c)) {
                c = next();
            } else {
                return false;
            }
            if (c == -1)
                return false;
        }
        int64_t total = 0;
        int count = 0;
        for (;;) {
            total = total * 10 + (c - '0');
            if (total > INT_MAX)
                return false;
            if (digits != 0 && ++count >= digits)
                break;
            c = next();
            if (!isDigit(c)) {
                if (c == -1)
                    return false; // the reader needed the byte after the number too
                break;
            }
        }
        value = int(total);
        return true;
    }

private:
    const Bytes& m_bytes;
    size_t m_at = 0;
};

} // namespace

Decoded decodeNetpbm(const Bytes& bytes)
{
    Decoded result;
    if (bytes.size() < 3 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '6' || !isBlank(bytes[2]))
        return result;
    const int kind = bytes[1] - '0';
    const bool binary = kind >= 4;
    const bool bitmap = kind == 1 || kind == 4;
    const int channels = (kind == 3 || kind == 6) ? 3 : 1;
    TextReader text(bytes);
    text.seek(2);
    int width = 0;
    int height = 0;
    int maxValue = 1;
    if (!text.number(width) || !text.number(height) || (!bitmap && !text.number(maxValue)))
        return result;
    if (width <= 0 || height <= 0 || maxValue <= 0 || maxValue > 65535 || !sizeAccepted(width, height))
        return result;
    const bool wide = maxValue > 255;

    unsigned char scale[256] = {}; // text samples of up to 8 bits, to 0…255
    if (!wide)
        for (int i = 0; i <= maxValue; ++i)
            scale[i] = (unsigned char)(i * 255 / maxValue);

    cv::Mat image(height, width, CV_8UC3);
    const size_t rowBytes = bitmap ? (size_t(width) + 7) / 8 : size_t(width) * channels * (wide ? 2 : 1);
    size_t at = text.at();
    std::vector<unsigned char> samples(size_t(width) * channels);
    for (int y = 0; y < height; ++y) {
        unsigned char* bgr = image.ptr(y);
        if (bitmap) {
            for (int x = 0; x < width; ++x) {
                bool set = false;
                if (binary) {
                    if (at + rowBytes > bytes.size())
                        return result;
                    set = (bytes[at + size_t(x / 8)] >> (7 - x % 8)) & 1;
                } else {
                    int value = 0;
                    if (!text.number(value, 1))
                        return result;
                    set = value != 0;
                }
                std::memset(bgr + 3 * x, set ? 0 : 255, 3);
            }
            at += rowBytes;
            continue;
        }
        if (binary) {
            if (at + rowBytes > bytes.size())
                return result;
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = bytes[at + (wide ? 2 * i : i)]; // the high byte comes first
            at += rowBytes;
        } else {
            for (size_t i = 0; i < samples.size(); ++i) {
                int value = 0;
                if (!text.number(value))
                    return result;
                value = std::min(value, maxValue);
                samples[i] = wide ? (unsigned char)(value >> 8) : scale[value];
            }
        }
        for (int x = 0; x < width; ++x) {
            if (channels == 1) {
                std::memset(bgr + 3 * x, samples[size_t(x)], 3);
            } else {
                bgr[3 * x] = samples[size_t(3 * x + 2)];
                bgr[3 * x + 1] = samples[size_t(3 * x + 1)];
                bgr[3 * x + 2] = samples[size_t(3 * x)];
            }
        }
    }
    result.image = image;
    return result;
}

std::string encodeNetpbm(const cv::Mat& image, Bytes& bytes)
{
    const int channels = image.channels();
    char header[64];
    const int headerLength = std::snprintf(header, sizeof header, "P%c\n%d %d\n255\n",
                                           channels == 3 ? '6' : '5', image.cols, image.rows);
    const size_t rowBytes = size_t(image.cols) * size_t(channels);
    bytes.assign(header, header + headerLength);
    bytes.resize(size_t(headerLength) + rowBytes * size_t(image.rows));
    unsigned char* at = bytes.data() + headerLength;
    for (int y = 0; y < image.rows; ++y, at += rowBytes) {
        const unsigned char* source = image.ptr(y);
        if (channels == 1) {
            std::memcpy(at, source, rowBytes);
            continue;
        }
        for (int x = 0; x < image.cols; ++x) {
            at[3 * x] = source[3 * x + 2];
            at[3 * x + 1] = source[3 * x + 1];
            at[3 * x + 2] = source[3 * x];
        }
    }
    return {};
}

} // namespace quenza::codecs
