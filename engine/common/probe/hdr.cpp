// Probing Radiance HDR: header lines, the size line, then run-length scanlines.
#include "engine/common/probe/probe.h"

namespace quenza::probe {

namespace {

// The size line, e.g. "-Y 480 +X 640": each axis with a direction, the first one
// running slowest.
bool readHdrSize(const char* line, size_t length, int64_t& width, int64_t& height)
{
    char axes[2] = {0, 0};
    uint64_t sizes[2] = {0, 0};
    size_t pos = 0;
    for (int i = 0; i < 2; ++i) {
        while (pos < length && line[pos] == ' ')
            ++pos;
        if (pos + 2 > length || (line[pos] != '-' && line[pos] != '+')
            || (line[pos + 1] != 'X' && line[pos + 1] != 'Y'))
            return false;
        axes[i] = line[pos + 1];
        pos += 2;
        while (pos < length && line[pos] == ' ')
            ++pos;
        if (pos >= length || !isDigit(unsigned(line[pos])))
            return false;
        while (pos < length && isDigit(unsigned(line[pos])))
            sizes[i] = std::min<uint64_t>(sizes[i] * 10 + unsigned(line[pos++] - '0'),
                                          uint64_t(1) << 40);
    }
    while (pos < length && (line[pos] == ' ' || line[pos] == '\r'))
        ++pos;
    if (pos != length || axes[0] == axes[1])
        return false;
    height = int64_t(axes[0] == 'Y' ? sizes[0] : sizes[1]);
    width = int64_t(axes[0] == 'Y' ? sizes[1] : sizes[0]);
    return true;
}

} // namespace

Problem probeHdr(const Bytes& b, ImageHeader& header)
{
    size_t pos = 0;
    for (;;) { // header lines up to the blank one
        const void* newline = std::memchr(b.at(pos), '\n', b.size() - pos);
        if (newline == nullptr)
            return kEndsEarly;
        const size_t end = size_t(static_cast<const unsigned char*>(newline) - b.at(0));
        const bool blank = end == pos;
        pos = end + 1;
        if (blank)
            break;
    }
    const void* newline = pos < b.size() ? std::memchr(b.at(pos), '\n', b.size() - pos) : nullptr;
    if (newline == nullptr)
        return kEndsEarly;
    const size_t lineEnd = size_t(static_cast<const unsigned char*>(newline) - b.at(0));
    int64_t width = 0;
    int64_t height = 0;
    if (!readHdrSize(reinterpret_cast<const char*>(b.at(pos)), lineEnd - pos, width, height))
        return kDamaged;
    if (!setSize(header, width, height))
        return kNoSize;
    pos = lineEnd + 1;

    const uint64_t flatLine = uint64_t(width) * 4;
    for (int64_t y = 0; y < height; ++y) {
        // Scanlines too short or too long for run lengths, and a file whose next
        // scanline does not start with the run-length mark, hold plain pixels
        // from here to the end.
        const bool runLength = width >= 8 && width <= 0x7fff && b.has(pos, 4) && b.u8(pos) == 2
                               && b.u8(pos + 1) == 2 && (b.u8(pos + 2) & 0x80) == 0;
        if (!runLength)
            return b.has(pos, mulSat(flatLine, uint64_t(height - y))) ? nullptr : kEndsEarly;
        if (int64_t(b.be16(pos + 2)) != width)
            return kDamaged;
        pos += 4;
        for (int component = 0; component < 4; ++component) {
            for (int64_t x = 0; x < width;) {
                if (!b.has(pos, 1))
                    return kEndsEarly;
                unsigned count = b.u8(pos++);
                if (count > 128) { // a run: one byte repeated
                    count -= 128;
                    if (!b.has(pos, 1))
                        return kEndsEarly;
                    ++pos;
                } else { // `count` bytes as they are
                    if (count == 0)
                        return kDamaged;
                    if (!b.has(pos, count))
                        return kEndsEarly;
                    pos += count;
                }
                x += count;
                if (x > width)
                    return kDamaged;
            }
        }
    }
    return nullptr;
}

} // namespace quenza::probe
