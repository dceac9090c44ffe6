// The owner of the view that all pages of one document share: the zoom factor and
// the part of the picture in view. The document window implements it; a page
// looks for it among its ancestors, so the view does not depend on the document
// code.
#pragma once

#include <QPointF>

class ZoomHost {
public:
    virtual ~ZoomHost() = default;
    virtual float zoomFactor() const = 0;
    virtual void setZoomFactor(float factor) = 0;

    // The picture point in the middle of the view, as fractions of the picture's
    // width and height. The pages of a document show pictures of one size, so a
    // page that becomes current shows the part the previous one showed.
    QPointF viewCentre() const { return m_viewCentre; }
    void setViewCentre(QPointF centre) { m_viewCentre = centre; }

private:
    QPointF m_viewCentre{0.5, 0.5};
};
