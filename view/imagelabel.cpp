#include "view/imagelabel.h"

#include "view/imagewidget.h"

#include <QWheelEvent>

ImageLabel::ImageLabel(QWidget* parent) : QLabel(parent) {}

ImageLabel::~ImageLabel() = default;

void ImageLabel::wheelEvent(QWheelEvent* event)
{
    // QWidget's handler leaves the event unaccepted, so it still travels on to the
    // parents (a scroll area, for instance) after the zoom step.
    QWidget::wheelEvent(event);
    auto* page = qobject_cast<ImageWidget*>(parentWidget());
    if (!page)
        return;
    const int delta = event->angleDelta().y();
    if (delta > 0)
        page->on_btn_zoomIn_clicked();
    else if (delta < 0)
        page->on_btn_zoomOut_clicked();
}
