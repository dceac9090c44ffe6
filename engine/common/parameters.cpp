// The rules for smoothing parameters and the β schedule, with every refusal text
// the engine and its front ends give.
#include "engine/common/parameter_rules.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>

namespace quenza {

namespace {

// Prints with %g, so at most six significant digits with trailing zeros dropped: 345.0 gives "345"
// and 0.005 gives "0.005".
std::string shortest(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Iterations the schedule from λ with κ takes: counted exactly in single
// precision while that is cheap, else estimated from logarithms (only ever used
// to say by how much a schedule is too long).
double scheduleLength(float lambda, float kappa)
{
    // The loop uses the same single-precision multiplication as betaSchedule, so an exact count
    // equals that vector's size. For example, λ 1 and κ 2 count 1, 2, 4, …, 65536, which is 17
    // values. The loop gives up after kMaxIterations + 1 steps.
    size_t count = 0;
    for (float beta = lambda; beta < kBetaStop; beta *= kappa) {
        if (++count > kMaxIterations)
            return std::ceil(std::log(double(kBetaStop) / lambda) / std::log(double(kappa)));
    }
    return double(count);
}

} // namespace

// Falls back to an empty string for a value outside the four listed fields.
const char* fieldName(ParameterProblem::Field field)
{
    switch (field) {
    case ParameterProblem::Field::Lambda:
        return "lambda";
    case ParameterProblem::Field::Kappa:
        return "kappa";
    case ParameterProblem::Field::SigmaS:
        return "sigma_s";
    case ParameterProblem::Field::SigmaR:
        return "sigma_r";
    }
    return "";
}

float smallestKappa(float lambda)
{
    // The closed form, then rounded up to five decimals and nudged up until the
    // exact single-precision schedule fits: the value printed must be accepted.
    const double exact = std::pow(double(kBetaStop) / double(lambda), 1.0 / double(kMaxIterations));
    // Starts from (100000/λ)^(1/2000) rounded up. For λ 0.005 that is about 1.008441, which
    // becomes 1.00845.
    float kappa = float(std::ceil(exact * 1e5) / 1e5);
    // Float products can land a step longer than the closed form predicts. Each pass re-rounds κ
    // to five decimals before adding 0.00001, so binary representation error does not accumulate.
    while (scheduleLength(lambda, kappa) > double(kMaxIterations))
        kappa = float((std::round(double(kappa) * 1e5) + 1.0) / 1e5);
    return kappa;
}

std::optional<ParameterProblem> scheduleProblem(float lambda, float kappa)
{
    using Field = ParameterProblem::Field;
    // The checks run in order λ, then κ, then length, so only the first problem is reported.
    if (!std::isfinite(lambda) || !(lambda > 0.0f))
        return ParameterProblem{Field::Lambda, "must be a finite number above 0, got " + shortest(lambda)};
    if (!std::isfinite(kappa) || !(kappa > 1.0f))
        return ParameterProblem{Field::Kappa, "must be a finite number above 1, got " + shortest(kappa)};
    // A λ of 100000 or more gives an empty schedule, so there is no length to check.
    if (lambda < kBetaStop) {
        const double length = scheduleLength(lambda, kappa);
        if (length > double(kMaxIterations)) {
            return ParameterProblem{
                Field::Kappa, shortest(kappa) + " is too close to 1: with lambda " + shortest(lambda)
                                  + " it would take " + shortest(length) + " iterations (at most "
                                  + std::to_string(kMaxIterations)
                                  + "); the smallest kappa accepted for this lambda is "
                                  + shortest(smallestKappa(lambda))};
        }
    }
    return std::nullopt;
}

std::optional<ParameterProblem> findParameterProblem(const SmoothingParameters& p)
{
    using Field = ParameterProblem::Field;
    // A NaN fails this comparison and is refused here with the range text.
    if (!(p.lambda > 0.0f && p.lambda < kMaxLambda)) {
        return ParameterProblem{Field::Lambda,
                                "must lie between 0 and 100000 (exclusive), got " + shortest(p.lambda)};
    }
    if (auto problem = scheduleProblem(p.lambda, p.kappa))
        return problem;
    // σ_s is checked before σ_r. Zero is accepted for both.
    for (const auto& [field, sigma] : {std::pair{Field::SigmaS, p.sigmaS}, std::pair{Field::SigmaR, p.sigmaR}}) {
        if (!std::isfinite(sigma) || sigma < 0.0f)
            return ParameterProblem{field, "must be a finite number of at least 0, got " + shortest(sigma)};
    }
    return std::nullopt;
}

std::vector<float> betaSchedule(float lambda, float kappa)
{
    if (const auto problem = scheduleProblem(lambda, kappa)) {
        // Adds the parameter's role to scheduleProblem's text so the exception reads as a whole
        // sentence.
        const char* weight = problem->field == ParameterProblem::Field::Lambda
                                 ? "the smoothing weight lambda "
                                 : "the updating weight kappa ";
        CV_Error(cv::Error::StsOutOfRange, weight + problem->text);
    }
    std::vector<float> betas;
    // It cannot exceed kMaxIterations entries once scheduleProblem has passed.
    for (float beta = lambda; beta < kBetaStop; beta *= kappa)
        betas.push_back(beta);
    return betas;
}

void checkBilateralSigma(float sigma, const char* name)
{
    if (!std::isfinite(sigma) || sigma < 0.0f) {
        CV_Error(cv::Error::StsOutOfRange, std::string("the bilateral filter's ") + name
                                               + " must be a finite number of at least 0, got "
                                               + shortest(sigma));
    }
}

// Dividing each log by log κ cancels out, leaving done = (ln β − ln λ)/(ln 100000 − ln λ). For λ 1
// and β 316.2 this is 0.5, giving 50, or 70 when prefiltered.
float solverProgress(float beta, float lambda, float kappa, bool prefiltered)
{
    const float logKappa = std::log(kappa);
    const float start = std::log(lambda) / logKappa;
    const float span = std::log(kBetaStop) / logKappa - start;
    const float done = (std::log(beta) / logKappa - start) / span;
    return prefiltered ? (done * 0.6f + 0.4f) * 100.0f : done * 100.0f;
}

} // namespace quenza
