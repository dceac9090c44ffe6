// The parameters of one smoothing run, their defaults and the rules every front
// end applies to them before a run starts.
#pragma once

#include <optional>
#include <string>

namespace quenza {

struct SmoothingParameters {
    float lambda = 0.02f;      // smoothing weight λ: larger gives fewer, flatter regions
    float kappa = 2.0f;        // updating weight κ: β grows by this factor per iteration
    bool useBilateral = false; // run the bilateral pre-filter first
    float sigmaS = 4.0f;       // pre-filter spatial deviation σs, pixels
    float sigmaR = 0.1f;       // pre-filter range deviation σr, on the 0…1 colour scale
};

// λ at or above this leaves nothing to do (β starts where it would stop), so a
// front end refuses it as a mistake rather than returning the photo unchanged.
constexpr float kMaxLambda = 100000.0f;

// Which parameter a refusal is about, and why, in words that read after the
// parameter's name in any front end: "--kappa " + text, "kappa " + text.
struct ParameterProblem {
    enum class Field { Lambda, Kappa, SigmaS, SigmaR } field;
    std::string text;
};

// The first rule `parameters` break, or nothing when a run may start with them:
// 0 < λ < 100000, κ > 1 with a schedule of at most kMaxIterations steps (the
// text then names the smallest κ accepted for this λ), σs and σr finite and ≥ 0
// (checked whether or not the pre-filter is on, so a bad value is never merely
// dormant). All values must be finite.
std::optional<ParameterProblem> findParameterProblem(const SmoothingParameters& parameters);

// The parameter's name as the engine's messages give it: "lambda", "kappa",
// "sigma_s", "sigma_r".
const char* fieldName(ParameterProblem::Field field);

} // namespace quenza
