// One smoothing request: a plain value copied whole from the document window into
// the result view and from there into the worker, so no copy is ever shared
// between threads.
#pragma once

#include <string>

struct SmoothingJob {
    std::string fileName;     // input image path, local 8-bit encoding; read again at run time
    bool useCpu = true;       // true: CPU pipeline; false: GPU pipeline
    float lambda = 0.02f;     // smoothing weight λ
    float kappa = 2.0f;       // updating weight κ (β grows by this factor per iteration)
    bool useBilateral = false; // run the bilateral pre-filter first
    float sigmaS = 4.0f;      // pre-filter spatial deviation σs, pixels
    float sigmaR = 0.1f;      // pre-filter range deviation σr, 0…1 colour scale
};
