// Drawing the part of a picture on screen: sharp pixels above 100 %, averages
// below, parts that fit together exactly, and positions far out in a picture
// zoomed in a long way.
#include "view/picturerenderer.h"

#include <QtTest>

#include <opencv2/core.hpp>

#include <random>

namespace {

// Pixels that differ from their neighbours in every channel, from a fixed seed.
cv::Mat noise(int width, int height)
{
    cv::Mat image(height, width, CV_8UC3);
    std::mt19937 random(12345);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at<cv::Vec3b>(y, x) =
                cv::Vec3b(uchar(random() & 255), uchar(random() & 255), uchar(random() & 255));
    return image;
}

QRgb asShown(const cv::Vec3b& bgr)
{
    return qRgb(bgr[2], bgr[1], bgr[0]);
}

} // namespace

class RendererTest : public QObject {
    Q_OBJECT
private slots:
    void partsFitTogether_data();
    void partsFitTogether();
    void sharpAboveOneToOne_data();
    void sharpAboveOneToOne();
    void averagesBelowOneToOne();
    void farCornerOfAHugeZoom();
    void nothingToDraw();
};

void RendererTest::partsFitTogether_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("shown");

    QTest::newRow("100 %") << QSize(37, 23) << QSize(37, 23);
    QTest::newRow("enlarged, not a whole factor") << QSize(37, 23) << QSize(93, 61);
    QTest::newRow("reduced, not a whole factor") << QSize(370, 230) << QSize(101, 67);
    QTest::newRow("reduced a long way") << QSize(600, 400) << QSize(23, 15);
    QTest::newRow("wider, and lower") << QSize(40, 90) << QSize(120, 31);
}

void RendererTest::partsFitTogether()
{
    QFETCH(QSize, source);
    QFETCH(QSize, shown);

    const cv::Mat picture = noise(source.width(), source.height());
    const QImage whole = renderPicturePart(picture, shown, QRect(QPoint(0, 0), shown));
    QCOMPARE(whole.size(), shown);
    // Strips and tiles of odd sizes, as scrolling and exposure hand them out.
    std::mt19937 random(99);
    for (int round = 0; round < 20; ++round) {
        const int x = int(random() % unsigned(shown.width()));
        const int y = int(random() % unsigned(shown.height()));
        const int w = 1 + int(random() % unsigned(shown.width() - x));
        const int h = 1 + int(random() % unsigned(shown.height() - y));
        const QRect part(x, y, w, h);
        const QImage drawn = renderPicturePart(picture, shown, part);
        QCOMPARE(drawn.size(), part.size());
        QVERIFY2(drawn == whole.copy(part),
                 qPrintable(QString("part %1, %2, %3 x %4").arg(x).arg(y).arg(w).arg(h)));
    }
}

void RendererTest::sharpAboveOneToOne_data()
{
    QTest::addColumn<int>("factor");

    QTest::newRow("100 %") << 1;
    QTest::newRow("200 %") << 2;
    QTest::newRow("1600 %") << 16;
}

void RendererTest::sharpAboveOneToOne()
{
    QFETCH(int, factor);

    // Each pixel becomes a block of factor × factor, with nothing of its
    // neighbours in it.
    const cv::Mat picture = noise(13, 9);
    const QSize shown(13 * factor, 9 * factor);
    const QImage drawn = renderPicturePart(picture, shown, QRect(QPoint(0, 0), shown));
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            QCOMPARE(drawn.pixel(x, y), asShown(picture.at<cv::Vec3b>(y / factor, x / factor)));
}

void RendererTest::averagesBelowOneToOne()
{
    // At 50 % each pixel shown is the rounded mean of a block of 2 × 2.
    const cv::Mat picture = noise(16, 10);
    const QImage drawn = renderPicturePart(picture, QSize(8, 5), QRect(0, 0, 8, 5));
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 8; ++x) {
            int sum[3] = {0, 0, 0};
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    for (int c = 0; c < 3; ++c)
                        sum[c] += picture.at<cv::Vec3b>(2 * y + dy, 2 * x + dx)[c];
            const QRgb expected = qRgb((sum[2] + 2) / 4, (sum[1] + 2) / 4, (sum[0] + 2) / 4);
            QCOMPARE(drawn.pixel(x, y), expected);
        }
    }
    // And a uniform picture stays uniform at any reduction.
    const cv::Mat grey(300, 500, CV_8UC3, cv::Scalar(17, 130, 244));
    const QImage small = renderPicturePart(grey, QSize(77, 45), QRect(0, 0, 77, 45));
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 77; ++x)
            QCOMPARE(small.pixel(x, y), qRgb(244, 130, 17));
}

void RendererTest::farCornerOfAHugeZoom()
{
    // 3000 × 2000 at 1600 %: 48000 × 32000 pixels shown, of which the last
    // corner is drawn, and only that part is ever made.
    const cv::Mat picture = noise(3000, 2000);
    const QSize shown(48000, 32000);
    const QRect corner(shown.width() - 40, shown.height() - 24, 40, 24);
    const QImage drawn = renderPicturePart(picture, shown, corner);
    QCOMPARE(drawn.size(), corner.size());
    for (int y = 0; y < corner.height(); ++y)
        for (int x = 0; x < corner.width(); ++x)
            QCOMPARE(drawn.pixel(x, y), asShown(picture.at<cv::Vec3b>((corner.y() + y) / 16,
                                                                       (corner.x() + x) / 16)));
}

void RendererTest::nothingToDraw()
{
    const cv::Mat picture = noise(8, 8);
    QVERIFY(renderPicturePart(picture, QSize(0, 5), QRect(0, 0, 1, 1)).isNull());
    QVERIFY(renderPicturePart(picture, QSize(8, 8), QRect(8, 0, 4, 4)).isNull());
    QVERIFY(renderPicturePart(cv::Mat(), QSize(8, 8), QRect(0, 0, 4, 4)).isNull());
    // A part reaching beyond the picture is cut to it.
    QCOMPARE(renderPicturePart(picture, QSize(8, 8), QRect(6, 6, 5, 5)).size(), QSize(2, 2));
}

QTEST_MAIN(RendererTest)
#include "tst_renderer.moc"
