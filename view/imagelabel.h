// The label that shows a page's picture. To compare, it also paints the input
// picture over the part left of a vertical divider, which the user drags.
#pragma once

#include <QLabel>
#include <QPixmap>

class ImageLabel : public QLabel {
    Q_OBJECT
public:
    explicit ImageLabel(QWidget* parent = nullptr);
    ~ImageLabel() override;

    // Shows `before`, scaled like the pixmap, left of the divider; a null pixmap
    // shows the pixmap alone again.
    void setBeforePixmap(const QPixmap& before);
    bool isComparing() const;

    // Where the divider stands, as a fraction of the picture's width: it keeps
    // its place in the picture whatever the zoom.
    void setDividerFraction(double fraction);
    // The divider's column, in the label's pixels.
    int dividerX() const;

    // A light veil over the picture: it stands for settings no longer in force
    // while the picture for the new ones is computed.
    void setVeiled(bool veiled);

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

    QPixmap m_before;
    double m_divider = 0.5;
    bool m_draggingDivider = false;
    bool m_veiled = false;
};
