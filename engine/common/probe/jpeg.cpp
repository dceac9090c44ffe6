// Probing JPEG: marker segments and entropy-coded scans up to EOI.
#include "engine/common/probe/probe.h"

namespace quenza::probe {

namespace {

bool isStartOfFrame(unsigned marker)
{
    // C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) share
    // the range but start no frame.
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8
           && marker != 0xcc;
}

// From just past a scan header to the marker that ends the scan's entropy-coded
// data: 0xFF 0x00 is a stuffed data byte and 0xFF D0…D7 a restart inside the scan.
// Returns the position of that marker's 0xFF, or 0 when the file ends first.
size_t endOfScan(const Bytes& b, size_t pos)
{
    while (pos < b.size()) {
        const void* ff = std::memchr(b.at(pos), 0xff, b.size() - pos);
        if (ff == nullptr)
            return 0;
        size_t next = size_t(static_cast<const unsigned char*>(ff) - b.at(0)) + 1;
        while (next < b.size() && b.u8(next) == 0xff)
            ++next;
        if (next >= b.size())
            return 0;
        const unsigned code = b.u8(next);
        if (code != 0x00 && !(code >= 0xd0 && code <= 0xd7))
            return next - 1;
        pos = next + 1;
    }
    return 0;
}

// The fewest bits a Huffman-coded frame's scans can hold: every 8 × 8 block of
// every component has its DC coefficient coded in some scan, at least one bit
// each (the shortest Huffman code), sequential or progressive alike. A header
// that claims more pixels than the scans could possibly describe is lying, and
// decoding it would allocate for the claim and fill the rest with grey.
// Arithmetic coding can code a block in a fraction of a bit: no bound then (0).
uint64_t fewestScanBits(const Bytes& b, size_t frame, unsigned marker)
{
    const bool huffman = marker == 0xc0 || marker == 0xc1 || marker == 0xc2;
    const size_t length = b.be16(frame);
    const unsigned components = b.u8(frame + 7);
    if (!huffman || components == 0 || length < 8 + 3 * size_t(components))
        return 0;
    unsigned maxH = 1;
    unsigned maxV = 1;
    for (unsigned i = 0; i < components; ++i) {
        const unsigned sampling = b.u8(frame + 8 + 3 * i + 1);
        maxH = std::max(maxH, sampling >> 4);
        maxV = std::max(maxV, sampling & 15u);
    }
    const uint64_t width = b.be16(frame + 5);
    const uint64_t height = b.be16(frame + 3);
    uint64_t blocks = 0;
    for (unsigned i = 0; i < components; ++i) {
        const unsigned sampling = b.u8(frame + 8 + 3 * i + 1);
        const uint64_t columns = ceilDiv(ceilDiv(width * std::max(sampling >> 4, 1u), maxH), 8);
        const uint64_t rows = ceilDiv(ceilDiv(height * std::max(sampling & 15u, 1u), maxV), 8);
        blocks += columns * rows;
    }
    return blocks;
}

} // namespace

Problem probeJpeg(const Bytes& b, ImageHeader& header)
{
    size_t pos = 2;
    bool sawFrame = false;
    bool sawScan = false;
    uint64_t neededBits = 0;
    uint64_t scanBytes = 0; // entropy-coded data of all scans, stuffing and restarts included
    for (;;) {
        // Stray bytes between segments are skipped, as the decoder does (with a
        // warning), and so are fill bytes before a marker.
        const void* ff = pos < b.size() ? std::memchr(b.at(pos), 0xff, b.size() - pos) : nullptr;
        if (ff == nullptr)
            return kEndsEarly;
        pos = size_t(static_cast<const unsigned char*>(ff) - b.at(0));
        while (b.has(pos, 1) && b.u8(pos) == 0xff)
            ++pos;
        if (!b.has(pos, 1))
            return kEndsEarly;
        const unsigned marker = b.u8(pos++);
        if (marker == 0xd9) { // EOI
            if (!sawScan)
                return kNoImageData;
            return mulSat(scanBytes, 8) < neededBits ? kTooLittleData : nullptr;
        }
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7))
            continue; // a stray stuffed byte, or a stand-alone marker without length
        if (marker == 0xd8)
            return kDamaged;
        if (!b.has(pos, 2))
            return kEndsEarly;
        const size_t length = b.be16(pos);
        if (length < 2)
            return kDamaged;
        if (!b.has(pos, length))
            return kEndsEarly;
        if (isStartOfFrame(marker)) {
            if (length < 8)
                return kDamaged;
            if (!sawFrame) {
                if (!setSize(header, b.be16(pos + 5), b.be16(pos + 3)))
                    return kNoSize; // a height of 0 (set later by DNL) is not decoded here
                neededBits = fewestScanBits(b, pos, marker);
            }
            sawFrame = true;
        }
        pos += length;
        if (marker == 0xda) { // SOS: the scan's data follows its header
            if (!sawFrame)
                return kDamaged;
            sawScan = true;
            const size_t dataStart = pos;
            pos = endOfScan(b, pos);
            if (pos == 0)
                return kEndsEarly;
            scanBytes += pos - dataStart;
        }
    }
}

} // namespace quenza::probe
