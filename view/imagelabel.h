// The label that shows a page's picture and turns the mouse wheel into zoom steps.
#pragma once

#include <QLabel>

class ImageLabel : public QLabel {
    Q_OBJECT
public:
    explicit ImageLabel(QWidget* parent = nullptr);
    ~ImageLabel() override;

signals:
    // A wheel turn over the picture, `at` in the label's coordinates.
    void wheelTurned(int delta, QPoint at);

protected:
    void wheelEvent(QWheelEvent* event) override;
};
