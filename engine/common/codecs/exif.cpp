// The orientation a photo's EXIF block records, and turning the image by it.
//
// Read as this program's reader has always read it: only the first directory,
// its entries in file order, the first orientation entry winning. A value that
// points outside the block ends the walk (an orientation met before it still
// counts), and so do the handful of text and resolution entries whose values
// are followed, so that photos with a damaged block turn as they always did.
#include "engine/common/codecs/codec.h"

#include <cstdint>

namespace quenza::codecs {

namespace {

class ExifWalk {
public:
    ExifWalk(const unsigned char* data, size_t size) : m_data(data), m_size(size)
    {
        // "II" is little-endian; anything else is read big-endian.
        m_little = size > 0 && data[0] == 'I' && (size < 2 || data[1] == 'I');
    }

    // False when `pos` and the byte after it are not both inside.
    bool u16(uint64_t pos, uint32_t& value) const
    {
        if (pos + 1 >= m_size)
            return false;
        value = m_little ? uint32_t(m_data[pos]) | uint32_t(m_data[pos + 1]) << 8
                         : uint32_t(m_data[pos]) << 8 | uint32_t(m_data[pos + 1]);
        return true;
    }

    bool u32(uint64_t pos, uint32_t& value) const
    {
        uint32_t a = 0;
        uint32_t b = 0;
        if (pos + 3 >= m_size || !u16(pos, a) || !u16(pos + 2, b))
            return false;
        value = m_little ? (b << 16 | a) : (a << 16 | b);
        return true;
    }

    // A text value: four bytes or fewer sit at byte 8 of the block (not of the
    // entry, a slip kept for the same answers), longer ones where the entry says.
    bool text(uint64_t entry) const
    {
        uint32_t length = 0;
        if (!u32(entry + 4, length))
            return false;
        uint32_t at = 8;
        if (length > 4 && !u32(entry + 8, at))
            return false;
        return at <= m_size && uint64_t(at) + length <= m_size;
    }

    bool rational(uint64_t entry) const
    {
        uint32_t at = 0;
        uint32_t value = 0;
        return u32(entry + 8, at) && u32(at, value) && u32(uint64_t(at) + 4, value);
    }

private:
    const unsigned char* m_data;
    size_t m_size;
    bool m_little = false;
};

} // namespace

int exifOrientation(const unsigned char* data, size_t size)
{
    if (data == nullptr || size == 0)
        return 0;
    const ExifWalk walk(data, size);
    uint32_t mark = 0;
    uint32_t directory = 0;
    uint32_t entries = 0;
    if (!walk.u16(2, mark) || mark != 42 || !walk.u32(4, directory) || !walk.u16(directory, entries))
        return 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint64_t entry = uint64_t(directory) + 2 + 12 * uint64_t(i);
        uint32_t tag = 0;
        if (!walk.u16(entry, tag))
            return 0;
        switch (tag) {
        case 0x0112: { // orientation
            uint32_t value = 0;
            if (!walk.u16(entry + 8, value))
                return 0;
            return int(value);
        }
        case 0x010e: case 0x010f: case 0x0110: // description, make, model
        case 0x0131: case 0x0132: case 0x8298: // software, date, copyright
            if (!walk.text(entry))
                return 0;
            break;
        case 0x011a: case 0x011b: // resolutions
            if (!walk.rational(entry))
                return 0;
            break;
        default:
            break;
        }
    }
    return 0;
}

void applyOrientation(cv::Mat& image, int orientation)
{
    switch (orientation) {
    case 2: cv::flip(image, image, 1); break;  // mirrored left to right
    case 3: cv::flip(image, image, -1); break; // upside down
    case 4: cv::flip(image, image, 0); break;  // mirrored top to bottom
    case 5: cv::transpose(image, image); break;
    case 6: // turned a quarter anticlockwise: a quarter clockwise puts it right
        cv::transpose(image, image);
        cv::flip(image, image, 1);
        break;
    case 7:
        cv::transpose(image, image);
        cv::flip(image, image, -1);
        break;
    case 8:
        cv::transpose(image, image);
        cv::flip(image, image, 0);
        break;
    default: break;
    }
}

} // namespace quenza::codecs
