// Probing WebP: the RIFF container's size and its chunks.
#include "engine/common/probe/probe.h"

namespace quenza::probe {

Problem probeWebp(const Bytes& b, ImageHeader& header)
{
    // The RIFF size at byte 4 counts from byte 8, so end is the file's declared total length.
    const uint64_t end = 8 + uint64_t(b.le32(4));
    // The 12-byte header plus at least one 8-byte chunk header.
    if (end < 20)
        return kDamaged;
    bool sawCanvas = false;
    bool sawImage = false;
    uint64_t pos = 12;
    // Read the chunks that are there even when the RIFF size runs past the end of
    // the file, so that a cut-short file still tells its size.
    const uint64_t limit = std::min<uint64_t>(end, b.size());
    while (pos + 8 <= limit) {
        const uint64_t length = b.le32(pos + 4);
        const uint64_t data = pos + 8;
        // Tells whether the chunk's data ends within both the RIFF size and the file.
        const bool whole = data + length <= limit;
        if (b.matches(pos, "VP8X", 4)) {
            if (length < 10)
                return kDamaged;
            if (!whole)
                break;
            // The canvas width and height are stored minus one, as 24-bit fields at data offsets 4
            // and 7.
            if (!setSize(header, int64_t(b.le24(data + 4)) + 1, int64_t(b.le24(data + 7)) + 1))
                return kNoSize;
            sawCanvas = true;
        } else if (b.matches(pos, "VP8 ", 4)) {
            if (length < 10)
                return kDamaged;
            if (!b.has(data, 10))
                break;
            if (!b.matches(data + 3, "\x9d\x01\x2a", 3))
                return kDamaged;
            // A VP8X canvas size, when seen, takes precedence over the bitstream's own size.
            if (!sawCanvas
                && !setSize(header, b.le16(data + 6) & 0x3fff, b.le16(data + 8) & 0x3fff))
                return kNoSize;
            sawImage = true;
        } else if (b.matches(pos, "VP8L", 4)) {
            if (length < 5)
                return kDamaged;
            if (!b.has(data, 5))
                break;
            if (b.u8(data) != 0x2f)
                return kDamaged;
            const uint32_t sizes = b.le32(data + 1);
            if (!sawCanvas
                && !setSize(header, int64_t(sizes & 0x3fff) + 1,
                            int64_t((sizes >> 14) & 0x3fff) + 1))
                return kNoSize;
            sawImage = true;
        }
        if (!whole)
            break;
        // Chunks are padded to an even length. Example: a 9-byte chunk at 12 moves pos to 12 + 8 +
        // 9 + 1 = 30.
        pos = data + length + (length & 1);
    }
    if (end > b.size())
        return kEndsEarly;
    // Fewer than 8 bytes left before end cannot hold a chunk header, so that is damage. Otherwise
    // a chunk reached past the file or the RIFF size.
    if (pos < end)
        return pos + 8 > end ? kDamaged : kEndsEarly;
    return sawImage ? nullptr : kNoImageData;
}

} // namespace quenza::probe
