// The focus meter against a literal implementation: every fit recomputes its edge terms, every
// profile is kept in its own candidate. The measured values must be the same to the last bit.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/SeededGenerator.hpp"
#include "detection/FocusMeter.hpp"
#include "tests/support/SyntheticDisk.hpp"

using namespace tessarune;
using tessarune::testing::renderFrame;
using tessarune::testing::SyntheticDisk;

namespace {

// These two constants enter every model and Jacobian evaluation below. √2 turns the edge offset
// into the erfc argument, and √(2π) normalises the Gaussian density phi. √(2π) also converts a
// fitted sigma into the width that the measurement reports.
constexpr double sqrt2 = 1.4142135623730951;
constexpr double sqrt2pi = 2.5066282746310002;

// Sums the squared residuals of the step model sky + step·erfc((s−s0)/(σ√2))/2 over every sample,
// with no sample skipped. The model tends to sky + step for s well below s0 and to sky for s well
// above it.
double sse(const std::vector<double>& v, const std::vector<double>& s, const FocusMeter::StepFit& p) {
    double total = 0;
    for (std::size_t k = 0; k < v.size(); ++k) {
        const double e = v[k] - (p.sky + p.step * std::erfc((s[k] - p.s0) / (p.sigma * sqrt2)) / 2.0);
        total += e * e;
    }
    return total;
}

// A literal Levenberg–Marquardt fit of sky, step, s0 and sigma, with at most 8 iterations. Each
// iteration rebuilds JᵀJ and Jᵀe from all samples and then tries up to 4 dampings. It gives
// nullopt if solve4x4 fails, or if the end state is non-finite, has sigma below 0.2 or has sigma
// not below maxSigma.
std::optional<FocusMeter::StepFit> referenceFit(const std::vector<double>& v, const std::vector<double>& s,
                                                FocusMeter::StepFit p, double maxSigma) {
    double current = sse(v, s, p);
    double lambda = 0.001;
    bool done = false;
    for (int it = 0; it < 8 && !done; ++it) {
        std::array<std::array<double, 4>, 4> a{};
        std::array<double, 4> b{};
        for (std::size_t k = 0; k < v.size(); ++k) {
            const double ds = s[k] - p.s0, z = ds / p.sigma;
            const double E = std::erfc(ds / (p.sigma * sqrt2)) / 2.0;
            const double phi = std::exp(-z * z / 2.0) / sqrt2pi;
            const double e = v[k] - (p.sky + p.step * E);
            // These are the Jacobian columns for sky, step, s0 and sigma. Since dE/ds0 = phi/sigma
            // and dE/dsigma = phi·ds/sigma², the last two carry the factor step.
            const double j[4] = {1.0, E, p.step * phi / p.sigma, p.step * phi * ds / (p.sigma * p.sigma)};
            for (int r = 0; r < 4; ++r) {
                for (int c = 0; c < 4; ++c) a[r][c] += j[r] * j[c];
                b[r] += j[r] * e;
            }
        }
        bool accepted = false;
        for (int t = 0; t < 4 && !accepted; ++t) {
            // The damping is applied to a copy, so after a rejected trial the next, larger lambda
            // scales the undamped normal matrix again.
            auto d = a;
            for (int i = 0; i < 4; ++i) d[i][i] *= 1.0 + lambda;
            auto delta = FocusMeter::solve4x4(d, b);
            if (!delta) return std::nullopt;
            FocusMeter::StepFit trial{p.sky + (*delta)[0], p.step + (*delta)[1], p.s0 + (*delta)[2],
                                      std::max(p.sigma + (*delta)[3], 0.2), 0};
            const double trialSSE = sse(v, s, trial);
            // An accepted trial divides lambda by 3, down to 1e-7, and a rejected one multiplies
            // it by 4. The convergence test uses the accepted step, which is still applied: the s0
            // step must be under 0.001 and the sigma step under 0.001 of the old sigma.
            if (trialSSE < current) {
                current = trialSSE;
                lambda = std::max(lambda / 3.0, 1e-7);
                done = std::abs((*delta)[2]) < 0.001 && std::abs((*delta)[3]) < 0.001 * p.sigma;
                p = trial;
                accepted = true;
            } else {
                lambda *= 4.0;
            }
        }
        // If all four dampings fail, the fit stops and p keeps its last accepted state.
        if (!accepted) break;
    }
    if (!(std::isfinite(p.sky) && std::isfinite(p.step) && std::isfinite(p.s0) && std::isfinite(p.sigma) &&
          std::isfinite(current) && p.sigma >= 0.2 && p.sigma < maxSigma))
        return std::nullopt;
    // The rms is the root of the mean squared residual over all samples.
    p.rms = std::sqrt(current / static_cast<double>(v.size()));
    return p;
}

// The whole measurement, done literally. It samples 180 directions 2° apart and keeps each profile
// with an initial estimate as its own candidate. Two filters on the 90th percentile of the step
// heights follow, then an rms outlier cut, then the median width.
FocusMeasurement referenceMeasure(const Frame& frame, const LunarDisk& disk) {
    const int h = FocusMeter::halfWindow(disk.radius);
    std::vector<double> offsets;
    // The window holds 4h+1 offsets in half-pixel steps from −h to h. For h = 3 that is −3, −2.5,
    // …, 3, which is 13 samples.
    for (int k = 0; k <= 4 * h; ++k) offsets.push_back(k * 0.5 - h);
    std::vector<FocusMeter::Candidate> candidates;
    for (int i = 0; i < 180; ++i) {
        const double theta = i * (2.0 * 3.141592653589793) / 180.0;
        std::vector<double> values;
        if (!FocusMeter::sampleProfile(frame, disk, offsets, std::cos(theta), std::sin(theta), values)) continue;
        if (auto e = FocusMeter::initialStepFit(values, offsets, h)) candidates.push_back({values, *e});
    }
    std::vector<double> steps;
    for (const auto& c : candidates) steps.push_back(c.initial.step);
    auto p90 = FocusMeter::percentile(steps, 0.9);
    // Written as !(p90 > 0), this also fails on a NaN percentile.
    if (!p90 || !(*p90 > 0)) return FocusMeasurement::failed(0);
    std::vector<FocusMeter::StepFit> kept;
    // A candidate survives only if its initial step is at least 0.3·p90 and its fit succeeds with
    // maxSigma = h. The fitted edge must also lie within half a window of the nominal limb, with a
    // positive step and an rms at most a fifth of that step.
    for (const auto& c : candidates)
        if (c.initial.step >= 0.3 * *p90)
            if (auto f = referenceFit(c.values, offsets, c.initial, h); f && std::abs(f->s0) <= 0.5 * h && f->step > 0 && 5 * f->rms <= f->step)
                kept.push_back(*f);
    steps.clear();
    for (const auto& f : kept) steps.push_back(f.step);
    auto p90b = FocusMeter::percentile(steps, 0.9);
    if (!p90b) return FocusMeasurement::failed(0);
    std::vector<double> rms, widths;
    std::vector<FocusMeter::StepFit> strong;
    for (const auto& f : kept)
        if (f.step >= 0.5 * *p90b) strong.push_back(f), rms.push_back(f.rms);
    const double m = *FocusMeter::percentile(rms, 0.5);
    for (const auto& f : strong)
        if (f.rms <= 3 * m) widths.push_back(f.sigma * sqrt2pi);
    // With fewer than 20 widths the result is a failure that still carries the count. Otherwise it
    // is the median width.
    if (widths.size() < 20) return FocusMeasurement::failed(static_cast<std::int64_t>(widths.size()));
    return FocusMeasurement::measured(*FocusMeter::percentile(widths, 0.5), static_cast<std::int64_t>(widths.size()));
}

}  // namespace

// Covers sharp and blurred edges, noise, a terminator, both bit depths and a disk near the left
// side. The assumed disk is displaced from the rendered centre and has radii equal to, under and
// over the true 150. The whole measurement must compare equal.
TEST(FocusMeterReference, SameMeasurementsAsTheLiteralMeter) {
    struct Scene {
        double sigma, noise, terminator, cx;
        BitDepth depth;
    };
    const Scene scenes[] = {{0.0, 0.0, -1, 320.4, BitDepth::eight}, {2.0, 0.0, -1, 320.4, BitDepth::sixteen},
                            {1.2, 0.02, -1, 300.1, BitDepth::eight}, {3.0, 0.01, 0.3, 330.7, BitDepth::sixteen},
                            {1.0, 0.05, 0.0, 140.0, BitDepth::eight}};
    for (const Scene& sc : scenes) {
        SyntheticDisk s;
        s.centerX = sc.cx;
        s.centerY = 240.3;
        s.radius = 150;
        s.edgeSigma = sc.sigma;
        s.noiseSigma = sc.noise;
        s.terminator = sc.terminator;
        s.depth = sc.depth;
        const Frame frame = renderFrame(s);
        for (double r : {150.0, 149.3, 152.0}) {
            const LunarDisk disk{ImagePoint{sc.cx + 0.2, 240.1}, r, 360, 100, 0.1, 0};
            EXPECT_EQ(FocusMeter::measure(frame, disk), referenceMeasure(frame, disk)) << sc.sigma << " " << r;
        }
    }
}

// Uses every 7th direction, 26 in all, at about 2° per step. Each profile with an estimate is
// fitted with maxSigma = h and with maxSigma = 2, so the sigma limit rejects some fits. Passing
// needs at least 11 profiles to have an estimate.
TEST(FocusMeterReference, FitsMatchOnSampledProfiles) {
    SyntheticDisk s;
    s.radius = 120;
    s.edgeSigma = 1.5;
    s.noiseSigma = 0.03;
    const Frame frame = renderFrame(s);
    const LunarDisk disk{ImagePoint{s.centerX, s.centerY}, s.radius, 360, 100, 0.1, 0};
    const int h = FocusMeter::halfWindow(disk.radius);
    std::vector<double> offsets;
    for (int k = 0; k <= 4 * h; ++k) offsets.push_back(k * 0.5 - h);
    int compared = 0;
    for (int i = 0; i < 180; i += 7) {
        std::vector<double> v;
        ASSERT_TRUE(FocusMeter::sampleProfile(frame, disk, offsets, std::cos(i * 0.0349), std::sin(i * 0.0349), v));
        auto e = FocusMeter::initialStepFit(v, offsets, h);
        if (!e) continue;
        for (double maxSigma : {double(h), 2.0}) {
            EXPECT_EQ(FocusMeter::fitStep(v, offsets, *e, maxSigma), referenceFit(v, offsets, *e, maxSigma)) << i;
            ++compared;
        }
    }
    EXPECT_GT(compared, 20);
}

// Fixes h at 64, which gives 257 offsets from −64 to 64.
TEST(FocusMeterReference, FitsMatchWhereTheFarTailIsLeftOut) {
    // Far outside the edge the meter may leave erfc uncomputed where it cannot change a result:
    // profiles that put that rule at its limits (a sky of zero or nearly zero beside a large
    // step, a falling or tiny step, very sharp and very soft edges, the edge near either end of
    // the widest window, heavy noise) must still fit exactly as the literal meter fits them.
    const int h = 64;
    std::vector<double> offsets;
    for (int k = 0; k <= 4 * h; ++k) offsets.push_back(k * 0.5 - h);
    struct Profile {
        double sky, step, s0, sigma, noise;
    };
    const Profile profiles[] = {
        {0.03, 0.7, 0.0, 1.2, 0.004},  {0.03, 0.7, 25.0, 0.25, 0.004}, {0.03, 0.7, -28.0, 4.0, 0.004},
        {1e-13, 0.7, 3.0, 0.6, 0.0},   {0.0, 0.7, 0.0, 0.3, 0.0},      {0.0, 0.7, 1.5, 1.0, 0.01},
        {0.2, 1e-6, 0.0, 1.0, 1e-8},   {0.5, -0.3, 2.0, 1.5, 0.004},   {0.03, 0.7, 10.0, 0.8, 0.2},
        {-0.01, 0.9, -5.0, 2.5, 0.02}, {0.03, 5e3, 0.3, 0.7, 1e-3},
    };
    SeededGenerator noise(7);
    for (std::size_t i = 0; i < std::size(profiles); ++i) {
        const Profile& p = profiles[i];
        const FocusMeter::StepFit truth{p.sky, p.step, p.s0, p.sigma, 0.0};
        std::vector<double> v;
        for (double s : offsets)
            v.push_back(p.sky + p.step * std::erfc((s - p.s0) / (p.sigma * sqrt2)) / 2.0 + p.noise * noise.nextGaussian());
        // The meter's SSE must equal the literal one bit for bit at the true parameters.
        EXPECT_EQ(FocusMeter::stepModelSSE(v, offsets, truth), sse(v, offsets, truth)) << i;
        // From the meter's own estimate where it has one, and from a start off the truth.
        std::vector<FocusMeter::StepFit> starts{
            {p.sky * 1.1 + 0.001, p.step * 0.9, p.s0 + 0.7, p.sigma * 1.3 + 0.1, 0.0}};
        // The first start is off the truth; for profile 0 it is sky 0.034, step 0.63, s0 0.7 and
        // sigma 1.66. The meter's own estimate is added only where initialStepFit finds one.
        if (auto e = FocusMeter::initialStepFit(v, offsets, h)) starts.push_back(*e);
        for (const FocusMeter::StepFit& start : starts)
            EXPECT_EQ(FocusMeter::fitStep(v, offsets, start, h), referenceFit(v, offsets, start, h)) << i;
    }
}
