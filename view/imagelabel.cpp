#include "view/imagelabel.h"

#include <QWheelEvent>

ImageLabel::ImageLabel(QWidget* parent) : QLabel(parent) {}

ImageLabel::~ImageLabel() = default;

void ImageLabel::wheelEvent(QWheelEvent* event)
{
    // Handled here and not left to the scroll area: Qt hands a wheel event that
    // was sent rather than turned on to no parent.
    event->accept();
    emit wheelTurned(event->angleDelta().y(), event->position().toPoint());
}
