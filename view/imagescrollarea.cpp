#include "view/imagescrollarea.h"

#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

ImageScrollArea::ImageScrollArea(QWidget* parent) : QScrollArea(parent) {}

ImageScrollArea::~ImageScrollArea() = default;

QSize ImageScrollArea::sizeHint() const
{
    return QSize(512, 384);
}

void ImageScrollArea::wheelEvent(QWheelEvent* event)
{
    // The wheel zooms, as it always has; it never scrolls the picture. This
    // covers the margin around a picture smaller than the viewport.
    event->accept();
    emit zoomRequested(event->angleDelta().y(), event->position().toPoint());
}

void ImageScrollArea::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QScrollArea::mousePressEvent(event);
        return;
    }
    m_panning = true;
    // Global positions: the picture label under the mouse moves as we scroll it,
    // so its own coordinates would feed the movement back into the drag.
    m_panFrom = event->globalPosition().toPoint();
    viewport()->setCursor(Qt::ClosedHandCursor);
    event->accept();
}

void ImageScrollArea::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_panning) {
        QScrollArea::mouseMoveEvent(event);
        return;
    }
    const QPoint now = event->globalPosition().toPoint();
    const QPoint step = now - m_panFrom;
    m_panFrom = now;
    // The picture follows the mouse, so the view moves the other way.
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() - step.x());
    verticalScrollBar()->setValue(verticalScrollBar()->value() - step.y());
    event->accept();
    emit panned();
}

void ImageScrollArea::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_panning || event->button() != Qt::LeftButton) {
        QScrollArea::mouseReleaseEvent(event);
        return;
    }
    m_panning = false;
    viewport()->unsetCursor();
    event->accept();
}

void ImageScrollArea::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    emit viewportResized();
}
