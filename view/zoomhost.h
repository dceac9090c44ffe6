// How the pages of one document look at their photo: the zoom factor, the part
// of the photo in view and whether the view follows the room it has. The
// document window is one; a page looks for it among its ancestors, so the view
// does not depend on the document code, and a page on its own keeps one of its
// own.
#pragma once

#include <QPointF>

#include <optional>

class ZoomHost {
public:
    virtual ~ZoomHost() = default;

    // Screen pixels per photo pixel. A page whose picture is a reduced copy of
    // the photo shows it at this factor of the photo, so all pages of a document
    // show the same part at the same size.
    float zoomFactor() const { return m_zoomFactor; }
    void setZoomFactor(float factor) { m_zoomFactor = factor; }

    // The photo point in the middle of the view, as fractions of the photo's
    // width and height, so that a page that becomes current shows the part the
    // previous one showed.
    QPointF viewCentre() const { return m_viewCentre; }
    void setViewCentre(QPointF centre) { m_viewCentre = centre; }

    // While set, the view follows the room the pages have: the factor that
    // shows the whole photo, but at most this one. A document opens with 1
    // (a photo larger than its tab fits, a smaller one shows at 100 %); Fit
    // sets the largest zoom; any other zoom clears it.
    std::optional<float> fitLimit() const { return m_fitLimit; }
    void setFitLimit(std::optional<float> limit) { m_fitLimit = limit; }

private:
    float m_zoomFactor = 1.0f;
    QPointF m_viewCentre{0.5, 0.5};
    std::optional<float> m_fitLimit;
};
