// The rules the engine itself applies to λ, κ and σ, the β schedule shared by the
// CPU and GPU solvers, and the progress that schedule drives.
#pragma once

#include "quenza/parameters.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace quenza {

// Spatial radius of the bilateral pre-filter's window (11 × 11).
constexpr int kBilateralRadius = 5;

// The value of β at which the schedule stops (single precision, strict bound).
constexpr float kBetaStop = 100000.0f;

// Longest schedule accepted. The panel's slowest setting (λ 0.005, κ 1.05) needs
// 345 iterations. Schedules do not settle as κ nears 1: on the sample photos
// each doubling of the length, from 250 to 4000 iterations, moves 3 to 4 % of
// the 8-bit samples by more than 8 levels, so a longer schedule gives another
// flattening, not a more finished one, while its time grows in proportion (2000
// iterations take about half a minute for a megapixel, 100000 would take hours).
constexpr size_t kMaxIterations = 2000;

// The β values of the iterations, in order: λ, λκ, λκ², … (repeated single-
// precision multiplication) while below 100000. Throws cv::Exception
// (StsOutOfRange) for λ ≤ 0, κ ≤ 1, non-finite values or a schedule longer than
// kMaxIterations, with the text of scheduleProblem.
std::vector<float> betaSchedule(float lambda, float kappa);

// Why λ and κ cannot make a schedule, or nothing when they can.
std::optional<ParameterProblem> scheduleProblem(float lambda, float kappa);

// The smallest κ (rounded up to five decimals) whose schedule from λ has at most
// kMaxIterations steps.
float smallestKappa(float lambda);

// The per-cent value written before the iteration with coupling weight β: the
// share of the logarithmic schedule done, mapped to 40…100 when `prefiltered`
// (the pre-filter took 0…40), else 0…100.
float solverProgress(float beta, float lambda, float kappa, bool prefiltered);

// Throws cv::Exception (StsOutOfRange) unless σ is finite and ≥ 0; `name` is
// "sigma_s" or "sigma_r". σ = 0 is the filter's limit: the pixel comes out
// unchanged.
void checkBilateralSigma(float sigma, const char* name);

} // namespace quenza
