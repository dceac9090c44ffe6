// The label that shows a page's picture and turns the mouse wheel into zoom steps.
#pragma once

#include <QLabel>

class ImageLabel : public QLabel {
    Q_OBJECT
public:
    explicit ImageLabel(QWidget* parent);
    ~ImageLabel() override;

protected:
    void wheelEvent(QWheelEvent* event) override;
};
