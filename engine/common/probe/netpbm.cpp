// Probing Netpbm family: text headers, then binary or text samples.
#include "engine/common/probe/probe.h"

namespace quenza::probe {

namespace {

// Skips white space and #-comments (which run to the end of their line).
size_t skipBlanks(const Bytes& b, size_t pos)
{
    while (pos < b.size()) {
        const unsigned c = b.u8(pos);
        if (isSpace(c)) {
            ++pos;
        } else if (c == '#') {
            while (pos < b.size() && b.u8(pos) != '\n' && b.u8(pos) != '\r')
                ++pos;
        } else {
            break;
        }
    }
    return pos;
}

enum class TextNumber { Read, Missing, EndOfFile };

// A decimal number after blanks; values beyond 2^40 are held at 2^40, which no
// size or maximum sample value accepts.
TextNumber readNumber(const Bytes& b, size_t& pos, uint64_t& value)
{
    pos = skipBlanks(b, pos);
    if (pos >= b.size())
        return TextNumber::EndOfFile;
    if (!isDigit(b.u8(pos)))
        return TextNumber::Missing;
    value = 0;
    while (pos < b.size() && isDigit(b.u8(pos))) {
        value = std::min<uint64_t>(value * 10 + (b.u8(pos) - '0'), uint64_t(1) << 40);
        ++pos;
    }
    return TextNumber::Read;
}

Problem readHeaderNumber(const Bytes& b, size_t& pos, uint64_t& value)
{
    switch (readNumber(b, pos, value)) {
    case TextNumber::Read: return nullptr;
    case TextNumber::EndOfFile: return kEndsEarly;
    default: return kDamaged;
    }
}

// The width and height that open the netpbm and PFM headers, as text numbers.
Problem readHeaderSize(const Bytes& b, size_t& pos, ImageHeader& header, uint64_t& width,
                       uint64_t& height)
{
    if (Problem p = readHeaderNumber(b, pos, width))
        return p;
    if (Problem p = readHeaderNumber(b, pos, height))
        return p;
    return setSize(header, int64_t(width), int64_t(height)) ? nullptr : kNoSize;
}

// After the last header field comes exactly one white-space byte, then the raster.
Problem startOfRaster(const Bytes& b, size_t& pos)
{
    if (pos >= b.size())
        return kEndsEarly;
    if (!isSpace(b.u8(pos)))
        return kDamaged;
    ++pos;
    return nullptr;
}

// Text samples: each must be complete, so a number running into the end of the
// file (which could be a cut-off longer one) does not count.
Problem countTextSamples(const Bytes& b, size_t pos, uint64_t samples, bool bitmap)
{
    for (uint64_t seen = 0; seen < samples; ++seen) {
        pos = skipBlanks(b, pos);
        if (pos >= b.size())
            return kEndsEarly;
        if (!isDigit(b.u8(pos)))
            return kDamaged;
        if (bitmap) { // one digit a pixel, blanks optional
            if (b.u8(pos) > '1')
                return kDamaged;
            ++pos;
            continue;
        }
        while (pos < b.size() && isDigit(b.u8(pos)))
            ++pos;
        if (pos >= b.size())
            return kEndsEarly;
    }
    return nullptr;
}

} // namespace

Problem probePnm(const Bytes& b, ImageHeader& header)
{
    const unsigned kind = b.u8(1) - '0';
    const bool bitmap = kind == 1 || kind == 4;
    const uint64_t channels = (kind == 3 || kind == 6) ? 3 : 1;
    header.format = bitmap ? "PBM" : channels == 3 ? "PPM" : "PGM";
    size_t pos = 2;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t maxValue = 1;
    if (Problem p = readHeaderSize(b, pos, header, width, height))
        return p;
    if (!bitmap) {
        if (Problem p = readHeaderNumber(b, pos, maxValue))
            return p;
        if (maxValue == 0 || maxValue > 65535)
            return kDamaged;
    }
    if (Problem p = startOfRaster(b, pos))
        return p;
    if (kind <= 3)
        return countTextSamples(b, pos, mulSat(mulSat(width, height), channels), bitmap);
    const uint64_t rowBytes = bitmap ? ceilDiv(width, 8)
                                     : mulSat(mulSat(width, channels), maxValue > 255 ? 2 : 1);
    return b.has(pos, mulSat(rowBytes, height)) ? nullptr : kEndsEarly;
}

Problem probePam(const Bytes& b, ImageHeader& header)
{
    size_t pos = 3;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t depth = 0;
    uint64_t maxValue = 0;
    for (;;) {
        pos = skipBlanks(b, pos);
        size_t end = pos;
        while (end < b.size() && !isSpace(b.u8(end)))
            ++end;
        if (end >= b.size())
            return kEndsEarly;
        const std::string keyword(reinterpret_cast<const char*>(b.at(pos)), end - pos);
        pos = end;
        if (keyword == "ENDHDR") {
            // The header line ends right here; the raster starts on the next byte.
            while (pos < b.size() && b.u8(pos) != '\n') {
                if (!isSpace(b.u8(pos)))
                    return kDamaged;
                ++pos;
            }
            if (pos >= b.size())
                return kEndsEarly;
            ++pos;
            break;
        }
        if (keyword == "TUPLTYPE") {
            while (pos < b.size() && b.u8(pos) != '\n')
                ++pos;
            continue;
        }
        uint64_t* target = keyword == "WIDTH"    ? &width
                           : keyword == "HEIGHT" ? &height
                           : keyword == "DEPTH"  ? &depth
                           : keyword == "MAXVAL" ? &maxValue
                                                 : nullptr;
        if (target == nullptr)
            return kDamaged;
        if (Problem p = readHeaderNumber(b, pos, *target))
            return p;
    }
    if (!setSize(header, int64_t(width), int64_t(height)))
        return kNoSize;
    if (depth == 0 || depth > 4 || maxValue == 0 || maxValue > 65535)
        return kDamaged;
    const uint64_t pixelBytes = depth * (maxValue > 255 ? 2 : 1);
    return b.has(pos, mulSat(mulSat(width, height), pixelBytes)) ? nullptr : kEndsEarly;
}

Problem probePfm(const Bytes& b, ImageHeader& header)
{
    const uint64_t channels = b.u8(1) == 'F' ? 3 : 1;
    size_t pos = 2;
    uint64_t width = 0;
    uint64_t height = 0;
    if (Problem p = readHeaderSize(b, pos, header, width, height))
        return p;
    // The scale, whose sign gives the byte order: a decimal number of any form.
    pos = skipBlanks(b, pos);
    const size_t scaleStart = pos;
    while (pos < b.size() && !isSpace(b.u8(pos))) {
        if (!std::strchr("+-.0123456789eE", int(b.u8(pos))))
            return kDamaged;
        ++pos;
    }
    if (pos >= b.size())
        return kEndsEarly;
    if (pos == scaleStart)
        return kDamaged;
    if (Problem p = startOfRaster(b, pos))
        return p;
    return b.has(pos, mulSat(mulSat(width, height), channels * 4)) ? nullptr : kEndsEarly;
}

} // namespace quenza::probe
