// One smoothing request: a plain value copied whole from the document window into
// the result view and from there into the worker, so no copy is ever shared
// between threads.
#pragma once

#include "quenza/parameters.h"

#include <cstdint>
#include <string>

// Photos with more pixels than this (2048 × 2048) are refused, from the header
// of the file, before anything is decoded.
constexpr std::int64_t kMaxImagePixels = 4194304;

struct SmoothingJob {
    std::string fileName;      // input image path, local 8-bit encoding; read again at run time
    bool useCpu = true;        // true: CPU pipeline; false: GPU pipeline
    float lambda = quenza::SmoothingParameters{}.lambda;      // smoothing weight λ
    float kappa = quenza::SmoothingParameters{}.kappa;        // updating weight κ
    bool useBilateral = quenza::SmoothingParameters{}.useBilateral; // the pre-filter first
    float sigmaS = quenza::SmoothingParameters{}.sigmaS;      // pre-filter σs, pixels
    float sigmaR = quenza::SmoothingParameters{}.sigmaR;      // pre-filter σr, 0…1 colour scale
    // The size of the image the document loaded and shows: a run whose file no
    // longer holds an image of this size fails rather than smoothing another
    // picture. 0 × 0: not checked.
    int width = 0;
    int height = 0;

    quenza::SmoothingParameters parameters() const
    {
        return {lambda, kappa, useBilateral, sigmaS, sigmaR};
    }
};
