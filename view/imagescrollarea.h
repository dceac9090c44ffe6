// The scroll area a page shows its picture in: the wheel asks for zoom steps
// instead of scrolling, and a drag with the left button pans.
#pragma once

#include <QPoint>
#include <QScrollArea>

class ImageScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit ImageScrollArea(QWidget* parent = nullptr);
    ~ImageScrollArea() override;

    // Room for a useful part of a photo, what a restored document window is sized for.
    QSize sizeHint() const override;

signals:
    // A wheel turn over the margin around the picture; `at` is in viewport
    // coordinates, `delta` the vertical angle in eighths of a degree.
    void zoomRequested(int delta, QPoint at);
    // A drag has moved the scroll bars.
    void panned();
    // The viewport has a new size (the window changed, or a scroll bar came or went).
    void viewportResized();

protected:
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool m_panning = false;
    QPoint m_panFrom; // global position of the last drag step
};
