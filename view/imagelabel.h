// The label that shows a page's picture: a message as text, or a picture drawn
// from its pixels at the label's size, only the part on screen. To compare, it
// draws the input picture left of a vertical divider, which the user drags.
#pragma once

#include <QImage>
#include <QLabel>

#include <opencv2/core.hpp>

class ImageLabel : public QLabel {
    Q_OBJECT
public:
    explicit ImageLabel(QWidget* parent = nullptr);
    ~ImageLabel() override;

    // Shows `bgr` (8-bit B, G, R; shared, not copied) scaled to the label's
    // size, in place of any text; an empty picture shows the text again.
    void setPicture(const cv::Mat& bgr);
    bool hasPicture() const;

    // Shows `before`, scaled like the picture, left of the divider; an empty
    // one shows the picture alone again.
    void setBefore(const cv::Mat& before);
    bool isComparing() const;

    // Where the divider stands, as a fraction of the picture's width: it keeps
    // its place in the picture whatever the zoom.
    void setDividerFraction(double fraction);
    // The divider's column, in the label's pixels.
    int dividerX() const;

    // A light veil over the picture: it stands for settings no longer in force.
    void setVeiled(bool veiled);
    bool isVeiled() const { return m_veiled; }

signals:
    // A wheel turn over the picture, `at` in the label's coordinates.
    void wheelTurned(int delta, QPoint at);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool nearDivider(double x) const;

    cv::Mat m_picture;
    cv::Mat m_before;
    QImage m_buffer; // what a paint draws the part on screen into, kept for the next
    double m_divider = 0.5;
    bool m_draggingDivider = false;
    bool m_veiled = false;
};
