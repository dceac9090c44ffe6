// One smoothing request of the desktop program: a plain value copied whole from
// the document window into the result view and from there into the worker, so
// no copy is ever shared between threads.
#pragma once

#include "quenza/devices.h"
#include "quenza/parameters.h"

#include <string>

struct SmoothingJob {
    std::string fileName; // input image path, local 8-bit encoding; read again at run time
    quenza::SmoothingParameters parameters;
    quenza::Device device = quenza::Device::Cpu;
    // The size of the image the document loaded and shows: a run whose file no
    // longer holds an image of this size fails rather than smoothing another
    // picture. 0 × 0: not checked.
    int width = 0;
    int height = 0;
};

// Whether two jobs smooth with the same settings on the same device: whether
// the picture of one is the picture of the other.
inline bool sameSettings(const SmoothingJob& a, const SmoothingJob& b)
{
    const quenza::SmoothingParameters& p = a.parameters;
    const quenza::SmoothingParameters& q = b.parameters;
    return a.device == b.device && p.lambda == q.lambda && p.kappa == q.kappa
           && p.useBilateral == q.useBilateral && p.sigmaS == q.sigmaS && p.sigmaR == q.sigmaR;
}
