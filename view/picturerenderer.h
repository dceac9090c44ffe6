// Drawing the part of a picture that is on screen, at any zoom, straight from
// its pixels: no scaled copy of the whole picture is ever made, so time and
// memory follow the size of the window, not the zoom.
#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

#include <opencv2/core.hpp>

// The part `part` (in the shown picture's pixels, within 0, 0 and `shown`) of
// an 8-bit B, G, R picture shown at the size `shown`, as an RGB32 image of
// part's size. Along each side, a shown pixel takes the average of the
// picture's pixels it covers where the picture is shown smaller (smooth), and
// the one pixel under its middle where it is shown larger (sharp). Which pixels
// a shown pixel takes depends on nothing but its position, so parts drawn one
// by one fit together exactly. Empty when `part` or `shown` is empty.
QImage renderPicturePart(const cv::Mat& bgr, QSize shown, QRect part);

// The same, drawn into the top left corner of `target`, which is made anew
// (RGB32) only when it is too small or of another format: a view that paints
// again and again reuses its memory instead of asking for fresh pages each
// time. Returns the rectangle of `target` that holds the part (empty when
// there is nothing to draw).
QRect renderPicturePartInto(const cv::Mat& bgr, QSize shown, QRect part, QImage& target);
