// The owner of the zoom factor that all pages of one document share. The document
// window implements it; a page looks for it among its ancestors, so the view does
// not depend on the document code.
#pragma once

class ZoomHost {
public:
    virtual ~ZoomHost() = default;
    virtual float zoomFactor() const = 0;
    virtual void setZoomFactor(float factor) = 0;
};
