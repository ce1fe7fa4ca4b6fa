#pragma once

#include <array>
#include <optional>
#include <vector>

#include "core/FocusMeasurement.hpp"
#include "core/Frame.hpp"
#include "core/LunarDetection.hpp"

namespace tessarune {

// Sharpness of the lunar limb: 180 radial profiles across the limb, each fitted with a blurred
// step (an error-function edge); the median edge width of the clean profiles, in pixels.
namespace FocusMeter {

inline constexpr int profileCount = 180;

// value(s) = sky + step · erfc((s − s0) / (sigma·√2)) / 2
struct StepFit {
    double sky = 0.0;    // level far outside the disk
    double step = 0.0;   // disk level minus sky level
    double s0 = 0.0;     // edge position, pixels from the nominal limb, positive outward
    double sigma = 0.0;  // blur, pixels
    double rms = 0.0;    // residual of the fit; +infinity for an unfitted starting estimate

    bool operator==(const StepFit&) const = default;
};

struct Candidate {
    std::vector<double> values;
    StepFit initial;
};

// Half window of the profiles for a disk radius: round(r / 4) (halves away from zero), limited to 16…64.
int halfWindow(double radius);

// The limb sharpness of a disk given in frame pixels. Never fails otherwise than with too few
// clean profiles.
FocusMeasurement measure(const Frame& frame, const LunarDisk& disk);

// Samples one profile along the direction; false when any sample lies outside the frame.
bool sampleProfile(const Frame& frame, const LunarDisk& disk, const std::vector<double>& offsets, double directionX,
                   double directionY, std::vector<double>& into);

std::optional<StepFit> initialStepFit(const std::vector<double>& values, const std::vector<double>& offsets,
                                      double halfWindow);

// Levenberg-Marquardt on (sky, step, s0, sigma); nothing when the fit breaks down or ends outside
// 0.2 ≤ sigma < maxSigma.
std::optional<StepFit> fitStep(const std::vector<double>& values, const std::vector<double>& offsets,
                               const StepFit& initial, double maxSigma);

double stepModelSSE(const std::vector<double>& values, const std::vector<double>& offsets, const StepFit& parameters);

std::optional<std::array<double, 4>> solve4x4(std::array<std::array<double, 4>, 4> a, std::array<double, 4> b);

// Element min(n − 1, ⌊p·(n − 1) + 0.5⌋) of the values sorted ascending; nothing for no values.
std::optional<double> percentile(std::vector<double> values, double p);

}  // namespace FocusMeter

}  // namespace tessarune
