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
    // The picture's columns the part covers; sums of whole rows of them first,
    // then of each shown pixel's columns.
    const int x0 = columns.front().first;
    const int x1 = columns.back().first + columns.back().count;
    const int width = 3 * (x1 - x0);
    std::vector<float> columnWeight(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j)
        columnWeight[j] = 1.0f / float(columns[j].count);

    cv::parallel_for_(cv::Range(0, int(rows.size())), [&](const cv::Range& range) {
        std::vector<std::uint32_t> sums(static_cast<std::size_t>(width));
        for (int r = range.start; r < range.end; ++r) {
            std::fill(sums.begin(), sums.end(), 0u);
            for (int y = rows[std::size_t(r)].first, end = y + rows[std::size_t(r)].count; y < end;
                 ++y) {
                const uchar* source = bgr.ptr<uchar>(y) + 3 * x0;
                for (int k = 0; k < width; ++k)
                    sums[std::size_t(k)] += source[k];
            }
            const float rowWeight = 1.0f / float(rows[std::size_t(r)].count);
            auto* target = reinterpret_cast<std::uint32_t*>(out.scanLine(r));
            for (std::size_t j = 0; j < columns.size(); ++j) {
                const std::uint32_t* s = sums.data() + 3 * (columns[j].first - x0);
                std::uint64_t b = 0;
                std::uint64_t g = 0;
                std::uint64_t red = 0;
                for (int k = 0; k < columns[j].count; ++k, s += 3) {
                    b += s[0];
                    g += s[1];
                    red += s[2];
                }
                const float weight = columnWeight[j] * rowWeight;
                target[j] = rgb32(std::uint32_t(float(b) * weight + 0.5f),
                                  std::uint32_t(float(g) * weight + 0.5f),
                                  std::uint32_t(float(red) * weight + 0.5f));
            }
        }
    });
}

} // namespace

QImage renderPicturePart(const cv::Mat& bgr, QSize shown, QRect part)
{
    part &= QRect(QPoint(0, 0), shown);
    if (bgr.empty() || part.isEmpty() || bgr.type() != CV_8UC3)
        return QImage();
    const std::vector<Span> columns = spansAlong(bgr.cols, shown.width(), part.x(), part.width());
    const std::vector<Span> rows = spansAlong(bgr.rows, shown.height(), part.y(), part.height());
    QImage out(part.size(), QImage::Format_RGB32);
    const auto single = [](const Span& span) { return span.count == 1; };
    if (std::all_of(columns.begin(), columns.end(), single)
        && std::all_of(rows.begin(), rows.end(), single))
        renderSharp(bgr, columns, rows, out);
    else
        renderAveraged(bgr, columns, rows, out);
    return out;
}
