// Drawing the part of a picture that is on screen.
#include "view/picturerenderer.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// The picture's pixels [first, first + count) that shown pixel i takes along a
// side of `source` pixels shown as `shown`. The edges of shown pixels are
// rounded to whole picture pixels, so the spans of a smaller shown picture
// tile its side; a span that rounds to nothing is the pixel under the shown
// pixel's middle. Whole numbers throughout: no rounding drift along a side.
struct Span {
    int first;
    int count;
};

std::vector<Span> spansAlong(int source, int shown, int from, int count)
{
    std::vector<Span> spans(std::size_t(std::max(count, 0)));
    const std::int64_t s = source;
    const std::int64_t d = shown;
    for (int k = 0; k < count; ++k) {
        const std::int64_t i = from + k;
        std::int64_t first = (2 * i * s + d) / (2 * d);
        std::int64_t end = (2 * (i + 1) * s + d) / (2 * d);
        if (end <= first) {
            first = ((2 * i + 1) * s) / (2 * d);
            end = first + 1;
        }
        first = std::clamp<std::int64_t>(first, 0, s - 1);
        end = std::clamp<std::int64_t>(end, first + 1, s);
        spans[std::size_t(k)] = {int(first), int(end - first)};
    }
    return spans;
}

inline std::uint32_t rgb32(std::uint32_t b, std::uint32_t g, std::uint32_t r)
{
    return 0xff000000u | (r << 16) | (g << 8) | b;
}

void renderSharp(const cv::Mat& bgr, const std::vector<Span>& columns,
                 const std::vector<Span>& rows, QImage& out)
{
    std::vector<int> offsets(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j)
        offsets[j] = 3 * columns[j].first;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const uchar* source = bgr.ptr<uchar>(rows[r].first);
        auto* target = reinterpret_cast<std::uint32_t*>(out.scanLine(int(r)));
        for (std::size_t j = 0; j < offsets.size(); ++j) {
            const uchar* p = source + offsets[j];
            target[j] = rgb32(p[0], p[1], p[2]);
        }
    }
}

void renderAveraged(const cv::Mat& bgr, const std::vector<Span>& columns,
                    const std::vector<Span>& rows, QImage& out)
{
    // Sums of the part's rows first, per picture column; then, per shown pixel,
    // of its columns; then times a weight, 2^32 / the pixels summed, rounded
    // at the binary point: a mean to the nearest, without a division a pixel.
    const int x0 = columns.front().first;
    const int x1 = columns.back().first + columns.back().count;
    const std::size_t width = std::size_t(3 * (x1 - x0));

    // Shown pixels take one of very few numbers of columns (the scale rounded
    // down or up): their weights are worked out once a row for each.
    std::vector<int> counts;
    std::vector<unsigned char> countIndex(columns.size());
    std::vector<std::size_t> offsets(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j) {
        auto at = std::find(counts.begin(), counts.end(), columns[j].count);
        if (at == counts.end()) {
            counts.push_back(columns[j].count);
            at = counts.end() - 1;
        }
        countIndex[j] = static_cast<unsigned char>(at - counts.begin());
        offsets[j] = std::size_t(3 * (columns[j].first - x0));
    }
    if (counts.size() > 255)
        return; // cannot happen: spans along a side take two sizes and the edges'

    cv::parallel_for_(cv::Range(0, int(rows.size())), [&](const cv::Range& range) {
        // Sixteen bits hold the sum of up to 257 rows of bytes and add twice as
        // many at a time; taller spans (a photo shown below 0.4 %) take 32.
        std::vector<std::uint16_t> narrow(width);
        std::vector<std::uint32_t> wide;
        std::vector<std::uint64_t> weights(counts.size());
        for (int r = range.start; r < range.end; ++r) {
            const Span row = rows[std::size_t(r)];
            const bool tall = row.count > 257;
            if (tall)
                wide.assign(width, 0u);
            const uchar* first = bgr.ptr<uchar>(row.first) + 3 * x0;
            if (!tall) {
                std::uint16_t* sums = narrow.data();
                for (std::size_t k = 0; k < width; ++k)
                    sums[k] = first[k];
                for (int y = row.first + 1; y < row.first + row.count; ++y) {
                    const uchar* source = bgr.ptr<uchar>(y) + 3 * x0;
                    for (std::size_t k = 0; k < width; ++k)
                        sums[k] = std::uint16_t(sums[k] + source[k]);
                }
            } else {
                for (int y = row.first; y < row.first + row.count; ++y) {
                    const uchar* source = bgr.ptr<uchar>(y) + 3 * x0;
                    for (std::size_t k = 0; k < width; ++k)
                        wide[k] += source[k];
                }
            }
            for (std::size_t c = 0; c < counts.size(); ++c) {
                const std::uint64_t area = std::uint64_t(counts[c]) * std::uint64_t(row.count);
                weights[c] = ((std::uint64_t(1) << 32) + area / 2) / area;
            }
            auto* target = reinterpret_cast<std::uint32_t*>(out.scanLine(r));
            const auto shade = [&](std::size_t j, std::uint32_t b, std::uint32_t g,
                                   std::uint32_t red) {
                const std::uint64_t w = weights[countIndex[j]];
                constexpr std::uint64_t half = std::uint64_t(1) << 31;
                target[j] = rgb32(std::uint32_t((b * w + half) >> 32),
                                  std::uint32_t((g * w + half) >> 32),
                                  std::uint32_t((red * w + half) >> 32));
            };
            for (std::size_t j = 0; j < columns.size(); ++j) {
                std::uint32_t b = 0;
                std::uint32_t g = 0;
                std::uint32_t red = 0;
                const int count = columns[j].count;
                if (!tall) {
                    const std::uint16_t* s = narrow.data() + offsets[j];
                    for (int k = 0; k < count; ++k, s += 3) {
                        b += s[0];
                        g += s[1];
                        red += s[2];
                    }
                } else {
                    const std::uint32_t* s = wide.data() + offsets[j];
                    for (int k = 0; k < count; ++k, s += 3) {
                        b += s[0];
                        g += s[1];
                        red += s[2];
                    }
                }
                shade(j, b, g, red);
            }
        }
    });
}

} // namespace

QRect renderPicturePartInto(const cv::Mat& bgr, QSize shown, QRect part, QImage& target)
{
    part &= QRect(QPoint(0, 0), shown);
    if (bgr.empty() || part.isEmpty() || bgr.type() != CV_8UC3)
        return QRect();
    if (target.format() != QImage::Format_RGB32 || target.width() < part.width()
        || target.height() < part.height())
        target = QImage(part.size().expandedTo(target.size()), QImage::Format_RGB32);
    const std::vector<Span> columns = spansAlong(bgr.cols, shown.width(), part.x(), part.width());
    const std::vector<Span> rows = spansAlong(bgr.rows, shown.height(), part.y(), part.height());
    const auto single = [](const Span& span) { return span.count == 1; };
    if (std::all_of(columns.begin(), columns.end(), single)
        && std::all_of(rows.begin(), rows.end(), single))
        renderSharp(bgr, columns, rows, target);
    else
        renderAveraged(bgr, columns, rows, target);
    return QRect(QPoint(0, 0), part.size());
}

QImage renderPicturePart(const cv::Mat& bgr, QSize shown, QRect part)
{
    QImage out;
    const QRect drawn = renderPicturePartInto(bgr, shown, part, out);
    return drawn.isEmpty() ? QImage() : out;
}
