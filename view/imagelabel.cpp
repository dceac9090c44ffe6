#include "view/imagelabel.h"

#include "view/picturerenderer.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// How far from the divider, in screen pixels, a press still takes hold of it.
constexpr double kDividerGrip = 5.0;

} // namespace

ImageLabel::ImageLabel(QWidget* parent) : QLabel(parent) {}

ImageLabel::~ImageLabel() = default;

void ImageLabel::setPicture(const cv::Mat& bgr)
{
    m_picture = bgr;
    // A picture covers the whole label, so nothing under it needs drawing and a
    // scroll can move what is already on screen.
    setAttribute(Qt::WA_OpaquePaintEvent, hasPicture());
    if (hasPicture())
        setText(QString());
    update();
}

bool ImageLabel::hasPicture() const
{
    return !m_picture.empty();
}

void ImageLabel::setBefore(const cv::Mat& before)
{
    m_before = before;
    m_draggingDivider = false;
    // Hovering shows where the divider can be taken.
    setMouseTracking(isComparing());
    if (!isComparing())
        unsetCursor();
    update();
}

bool ImageLabel::isComparing() const
{
    return hasPicture() && !m_before.empty();
}

void ImageLabel::setDividerFraction(double fraction)
{
    m_divider = std::clamp(fraction, 0.0, 1.0);
    update();
}

int ImageLabel::dividerX() const
{
    return int(std::lround(m_divider * double(width())));
}

bool ImageLabel::nearDivider(double x) const
{
    return isComparing() && std::abs(x - double(dividerX())) <= kDividerGrip;
}

void ImageLabel::wheelEvent(QWheelEvent* event)
{
    // Handled here and not left to the scroll area: Qt hands a wheel event that
    // was sent rather than turned on to no parent.
    event->accept();
    emit wheelTurned(event->angleDelta().y(), event->position().toPoint());
}

void ImageLabel::paintEvent(QPaintEvent* event)
{
    if (!hasPicture()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setClipRegion(event->region());
    // The label is exactly the picture's size: only what the event asks for,
    // the part on screen, is drawn, from the pixels themselves.
    const int x = isComparing() ? dividerX() : 0;
    for (const QRect& asked : event->region()) {
        const QRect part = asked & rect();
        const QRect left = part & QRect(0, 0, x, height());
        const QRect right = part & QRect(x, 0, width() - x, height());
        if (!left.isEmpty())
            painter.drawImage(left.topLeft(), m_buffer,
                              renderPicturePartInto(m_before, size(), left, m_buffer));
        if (!right.isEmpty())
            painter.drawImage(right.topLeft(), m_buffer,
                              renderPicturePartInto(m_picture, size(), right, m_buffer));
    }
    if (isComparing()) {
        // A light line with dark edges stays visible on bright and dark photos alike.
        painter.fillRect(QRect(x - 2, 0, 5, height()), QColor(0, 0, 0, 110));
        painter.fillRect(QRect(x - 1, 0, 3, height()), QColor(255, 255, 255, 230));
    }
    if (m_veiled)
        painter.fillRect(rect(), QColor(255, 255, 255, 150));
}

void ImageLabel::setVeiled(bool veiled)
{
    if (veiled == m_veiled)
        return;
    m_veiled = veiled;
    update();
}

void ImageLabel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && nearDivider(event->position().x())) {
        m_draggingDivider = true;
        event->accept();
        return;
    }
    // Anywhere else a press belongs to the scroll area, which pans.
    event->ignore();
}

void ImageLabel::mouseMoveEvent(QMouseEvent* event)
{
    if (m_draggingDivider) {
        if (width() > 0)
            setDividerFraction(event->position().x() / double(width()));
        event->accept();
        return;
    }
    if (isComparing() && event->buttons() == Qt::NoButton) {
        if (nearDivider(event->position().x()))
            setCursor(Qt::SplitHCursor);
        else
            unsetCursor();
    }
    event->ignore();
}

void ImageLabel::mouseReleaseEvent(QMouseEvent* event)
{
    if (m_draggingDivider && event->button() == Qt::LeftButton) {
        m_draggingDivider = false;
        event->accept();
        return;
    }
    event->ignore();
}
