#include "detection/FocusMeter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/Format.hpp"
#include "core/Geometry.hpp"

namespace tessarune::FocusMeter {

namespace {

constexpr double sqrtTwo = 1.4142135623730951;
constexpr double sqrtTwoPi = 2.5066282746310002;
constexpr double minimumSigma = 0.2;

template <typename Sample>
bool sampleProfileFrom(const Sample* samples, double fullScale, std::int64_t width, std::int64_t height,
                       const LunarDisk& disk, const std::vector<double>& offsets, double dx, double dy,
                       std::vector<double>& into) {
    into.resize(offsets.size());
    if (width < 2 || height < 2) return false;
    const double maxX = static_cast<double>(width - 1), maxY = static_cast<double>(height - 1);
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        const double along = disk.radius + offsets[k];
        const double px = disk.center.x + along * dx;
        const double py = disk.center.y + along * dy;
        if (!(px >= 0.0 && py >= 0.0 && px <= maxX && py <= maxY)) return false;
        const std::int64_t x0 = std::min(static_cast<std::int64_t>(std::floor(px)), width - 2);
        const std::int64_t y0 = std::min(static_cast<std::int64_t>(std::floor(py)), height - 2);
        const double fx = px - static_cast<double>(x0);
        const double fy = py - static_cast<double>(y0);
        const Sample* row0 = samples + y0 * width + x0;
        const Sample* row1 = row0 + width;
        const double v00 = static_cast<double>(row0[0]) / fullScale;
        const double v10 = static_cast<double>(row0[1]) / fullScale;
        const double v01 = static_cast<double>(row1[0]) / fullScale;
        const double v11 = static_cast<double>(row1[1]) / fullScale;
        into[k] = (1.0 - fy) * ((1.0 - fx) * v00 + fx * v10) + fy * ((1.0 - fx) * v01 + fx * v11);
    }
    return true;
}

double modelAt(const StepFit& p, double s) { return p.sky + p.step * std::erfc((s - p.s0) / (p.sigma * sqrtTwo)) / 2.0; }

}  // namespace

int halfWindow(double radius) {
    const double h = roundHalfAwayFromZero(radius / 4.0);
    if (!(h >= 16.0)) return 16;  // also NaN
    if (h >= 64.0) return 64;
    return static_cast<int>(h);
}

bool sampleProfile(const Frame& frame, const LunarDisk& disk, const std::vector<double>& offsets, double directionX,
                   double directionY, std::vector<double>& into) {
    const PixelBuffer& pixels = frame.pixels();
    if (pixels.isEight())
        return sampleProfileFrom(pixels.eightBitSamples().data(), 255.0, frame.width(), frame.height(), disk, offsets,
                                 directionX, directionY, into);
    return sampleProfileFrom(pixels.sixteenBitSamples().data(), 65535.0, frame.width(), frame.height(), disk, offsets,
                             directionX, directionY, into);
}

std::optional<double> percentile(std::vector<double> values, double p) {
    if (values.empty()) return std::nullopt;
    const std::size_t n = values.size();
    const double position = p * static_cast<double>(n - 1) + 0.5;
    std::size_t index = n - 1;
    if (!(position >= 0.0)) index = 0;
    else if (position < static_cast<double>(n - 1)) index = static_cast<std::size_t>(position);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

std::optional<StepFit> initialStepFit(const std::vector<double>& values, const std::vector<double>& offsets,
                                      double halfWindow) {
    std::vector<double> inner, outer;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (offsets[k] <= -0.5 * halfWindow) inner.push_back(values[k]);
        if (offsets[k] >= 0.5 * halfWindow) outer.push_back(values[k]);
    }
    if (inner.empty() || outer.empty()) return std::nullopt;
    const double sky = *percentile(std::move(outer), 0.5);
    const double step = *percentile(std::move(inner), 0.5) - sky;
    if (!(step > 0.0)) return std::nullopt;

    std::vector<double> level(values.size());
    int transition = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        level[k] = (values[k] - sky) / step;
        if (0.1 < level[k] && level[k] < 0.9) ++transition;
    }
    double s0 = 0.0;
    bool found = false;
    for (std::size_t k = 0; k + 1 < values.size(); ++k) {
        const double a = level[k], b = level[k + 1];
        if (a == b || !((a - 0.5) * (b - 0.5) <= 0.0)) continue;
        const double crossing = offsets[k] + 0.5 * (a - 0.5) / (a - b);
        if (!found || std::abs(crossing) < std::abs(s0)) {
            s0 = crossing;
            found = true;
        }
    }
    const double sigma = std::max(static_cast<double>(transition) * 0.5 / 2.563, 0.3);
    return StepFit{sky, step, s0, sigma, std::numeric_limits<double>::infinity()};
}

double stepModelSSE(const std::vector<double>& values, const std::vector<double>& offsets, const StepFit& p) {
    double sse = 0.0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double e = values[k] - modelAt(p, offsets[k]);
        sse += e * e;
    }
    return sse;
}

std::optional<std::array<double, 4>> solve4x4(std::array<std::array<double, 4>, 4> a, std::array<double, 4> b) {
    for (int i = 0; i < 4; ++i) {
        int p = i;
        for (int r = i + 1; r < 4; ++r)
            if (std::abs(a[r][i]) > std::abs(a[p][i])) p = r;
        if (!(std::abs(a[p][i]) > 1e-15)) return std::nullopt;
        std::swap(a[p], a[i]);
        std::swap(b[p], b[i]);
        for (int j = i + 1; j < 4; ++j) {
            const double f = a[j][i] / a[i][i];
            for (int k = i; k < 4; ++k) a[j][k] -= a[i][k] * f;
            b[j] -= f * b[i];
        }
    }
    std::array<double, 4> x{};
    for (int i = 3; i >= 0; --i) {
        double s = b[i];
        for (int k = i + 1; k < 4; ++k) s -= a[i][k] * x[k];
        x[i] = s / a[i][i];
    }
    return x;
}

std::optional<StepFit> fitStep(const std::vector<double>& values, const std::vector<double>& offsets,
                               const StepFit& initial, double maxSigma) {
    const std::size_t n = values.size();
    StepFit current = initial;
    double sse = stepModelSSE(values, offsets, current);
    double lambda = 0.001;
    for (int iteration = 0; iteration < 8; ++iteration) {
        std::array<std::array<double, 4>, 4> jtj{};
        std::array<double, 4> jte{};
        for (std::size_t k = 0; k < n; ++k) {
            const double ds = offsets[k] - current.s0;
            const double z = ds / current.sigma;
            const double edge = std::erfc(ds / (current.sigma * sqrtTwo)) / 2.0;
            const double phi = std::exp(-z * z / 2.0) / sqrtTwoPi;
            const double e = values[k] - (current.sky + current.step * edge);
            const double j[4] = {1.0, edge, current.step * phi / current.sigma,
                                 current.step * phi * ds / (current.sigma * current.sigma)};
            for (int r = 0; r < 4; ++r) {
                for (int c = 0; c < 4; ++c) jtj[r][c] += j[r] * j[c];
                jte[r] += j[r] * e;
            }
        }
        bool accepted = false;
        for (int attempt = 0; attempt < 4; ++attempt) {
            auto damped = jtj;
            for (int d = 0; d < 4; ++d) damped[d][d] *= 1.0 + lambda;
            const auto delta = solve4x4(damped, jte);
            if (!delta) return std::nullopt;
            StepFit trial{current.sky + (*delta)[0], current.step + (*delta)[1], current.s0 + (*delta)[2],
                          std::max(current.sigma + (*delta)[3], minimumSigma), 0.0};
            const double trialSSE = stepModelSSE(values, offsets, trial);
            if (trialSSE < sse) {
                sse = trialSSE;
                lambda = std::max(lambda / 3.0, 1e-7);
                const bool converged = std::abs((*delta)[2]) < 0.001 && std::abs((*delta)[3]) < 0.001 * current.sigma;
                current = trial;
                accepted = true;
                if (converged) iteration = 8;
                break;
            }
            lambda *= 4.0;
        }
        if (!accepted) break;
    }
    const bool finite = std::isfinite(current.sky) && std::isfinite(current.step) && std::isfinite(current.s0) &&
                        std::isfinite(current.sigma) && std::isfinite(sse);
    if (!finite || !(current.sigma >= minimumSigma && current.sigma < maxSigma)) return std::nullopt;
    current.rms = std::sqrt(sse / static_cast<double>(n));
    return current;
}

FocusMeasurement measure(const Frame& frame, const LunarDisk& disk) {
    const int h = halfWindow(disk.radius);
    std::vector<double> offsets(static_cast<std::size_t>(4 * h + 1));
    for (int k = 0; k <= 4 * h; ++k) offsets[k] = static_cast<double>(k) * 0.5 - static_cast<double>(h);

    std::vector<Candidate> candidates;
    std::vector<double> profile;
    for (int i = 0; i < profileCount; ++i) {
        const double theta = static_cast<double>(i) * (2.0 * pi) / static_cast<double>(profileCount);
        if (!sampleProfile(frame, disk, offsets, std::cos(theta), std::sin(theta), profile)) continue;
        if (auto initial = initialStepFit(profile, offsets, h)) candidates.push_back({profile, *initial});
    }
    std::vector<double> steps;
    for (const Candidate& c : candidates) steps.push_back(c.initial.step);
    const auto p90 = percentile(steps, 0.9);
    if (!p90 || !(*p90 > 0.0)) return FocusMeasurement::failed(0);

    std::vector<StepFit> kept;
    for (const Candidate& c : candidates) {
        if (!(c.initial.step >= 0.3 * *p90)) continue;
        auto fit = fitStep(c.values, offsets, c.initial, h);
        if (fit && std::abs(fit->s0) <= 0.5 * h && fit->step > 0.0 && 5.0 * fit->rms <= fit->step) kept.push_back(*fit);
    }
    steps.clear();
    for (const StepFit& f : kept) steps.push_back(f.step);
    const auto keptP90 = percentile(steps, 0.9);
    if (!keptP90) return FocusMeasurement::failed(0);
    std::vector<StepFit> strong;
    for (const StepFit& f : kept)
        if (f.step >= 0.5 * *keptP90) strong.push_back(f);

    std::vector<double> residuals;
    for (const StepFit& f : strong) residuals.push_back(f.rms);
    const double medianRMS = percentile(residuals, 0.5).value_or(0.0);
    std::vector<double> widths;
    for (const StepFit& f : strong)
        if (f.rms <= 3.0 * medianRMS) widths.push_back(f.sigma * sqrtTwoPi);
    const auto accepted = static_cast<std::int64_t>(widths.size());
    if (accepted < FocusMeasurement::minimumProfiles) return FocusMeasurement::failed(accepted);
    return FocusMeasurement::measured(*percentile(widths, 0.5), accepted);
}

}  // namespace tessarune::FocusMeter
