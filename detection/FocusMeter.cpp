#include "detection/FocusMeter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/Format.hpp"
#include "core/Geometry.hpp"
#include "detection/WorkerPool.hpp"

namespace tessarune::FocusMeter {

namespace {

constexpr double sqrtTwo = 1.4142135623730951;
constexpr double sqrtTwoPi = 2.5066282746310002;
constexpr double minimumSigma = 0.2;

typedef double Pair __attribute__((vector_size(16)));

template <typename Sample>
bool sampleProfileFrom(const Sample* samples, double fullScale, std::int64_t width, std::int64_t height,
                       const LunarDisk& disk, const std::vector<double>& offsets, double dx, double dy, double* into) {
    if (width < 2 || height < 2) return false;
    const double maxX = static_cast<double>(width - 1), maxY = static_cast<double>(height - 1);
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        const double along = disk.radius + offsets[k];
        const double px = disk.center.x + along * dx;
        const double py = disk.center.y + along * dy;
        if (!(px >= 0.0 && py >= 0.0 && px <= maxX && py <= maxY)) return false;
        // (px and py are not negative here, so truncation is the floor.)
        const std::int64_t x0 = std::min(static_cast<std::int64_t>(px), width - 2);
        const std::int64_t y0 = std::min(static_cast<std::int64_t>(py), height - 2);
        const double fx = px - static_cast<double>(x0);
        const double fy = py - static_cast<double>(y0);
        const Sample* row0 = samples + y0 * width + x0;
        const Sample* row1 = row0 + width;
        // The two rows side by side: each lane does the scalar arithmetic of its row.
        const Pair left = Pair{static_cast<double>(row0[0]), static_cast<double>(row1[0])} / fullScale;
        const Pair right = Pair{static_cast<double>(row0[1]), static_cast<double>(row1[1])} / fullScale;
        const Pair across = (1.0 - fx) * left + fx * right;
        into[k] = (1.0 - fy) * across[0] + fy * across[1];
    }
    return true;
}


}  // namespace

int halfWindow(double radius) {
    const double h = roundHalfAwayFromZero(radius / 4.0);
    if (!(h >= 16.0)) return 16;  // also NaN
    if (h >= 64.0) return 64;
    return static_cast<int>(h);
}

namespace {

bool sampleProfileInto(const Frame& frame, const LunarDisk& disk, const std::vector<double>& offsets,
                       double directionX, double directionY, double* into) {
    const PixelBuffer& pixels = frame.pixels();
    if (pixels.isEight())
        return sampleProfileFrom(pixels.eightBitSamples().data(), 255.0, frame.width(), frame.height(), disk, offsets,
                                 directionX, directionY, into);
    return sampleProfileFrom(pixels.sixteenBitSamples().data(), 65535.0, frame.width(), frame.height(), disk, offsets,
                             directionX, directionY, into);
}

}  // namespace

bool sampleProfile(const Frame& frame, const LunarDisk& disk, const std::vector<double>& offsets, double directionX,
                   double directionY, std::vector<double>& into) {
    into.resize(offsets.size());
    return sampleProfileInto(frame, disk, offsets, directionX, directionY, into.data());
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

namespace {

std::size_t percentileIndex(std::size_t n, double p) {
    const double position = p * static_cast<double>(n - 1) + 0.5;
    if (!(position >= 0.0)) return 0;
    if (position < static_cast<double>(n - 1)) return static_cast<std::size_t>(position);
    return n - 1;
}

// The p-percentile of n > 0 values, reordering them.
double percentileInPlace(double* values, std::size_t n, double p) {
    const std::size_t index = percentileIndex(n, p);
    std::nth_element(values, values + index, values + n);
    return values[index];
}

// Lists of one profile's starting estimate or fit, kept by the caller so that nothing is
// allocated per profile; `reserve` sizes them for profiles of n samples.
struct ProfileScratch {
    std::vector<double> inner, outer, level, currentEdges, trialEdges, j2, j3;

    void reserve(std::size_t n) {
        for (std::vector<double>* v : {&inner, &outer, &level, &currentEdges, &trialEdges, &j2, &j3}) v->resize(n);
    }
};

// The scratch of the thread that runs a part of a measurement.
ProfileScratch& threadScratch() {
    thread_local ProfileScratch scratch;
    return scratch;
}

std::optional<StepFit> estimate(const double* values, const double* offsets, std::size_t n, double halfWindow,
                                ProfileScratch& w) {
    w.reserve(n);
    double* const inner = w.inner.data();
    double* const outer = w.outer.data();
    double* const level = w.level.data();
    std::size_t innerCount = 0, outerCount = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (offsets[k] <= -0.5 * halfWindow) inner[innerCount++] = values[k];
        if (offsets[k] >= 0.5 * halfWindow) outer[outerCount++] = values[k];
    }
    if (innerCount == 0 || outerCount == 0) return std::nullopt;
    const double sky = percentileInPlace(outer, outerCount, 0.5);
    const double step = percentileInPlace(inner, innerCount, 0.5) - sky;
    if (!(step > 0.0)) return std::nullopt;

    int transition = 0;
    for (std::size_t k = 0; k < n; ++k) {
        level[k] = (values[k] - sky) / step;
        if (0.1 < level[k] && level[k] < 0.9) ++transition;
    }
    double s0 = 0.0;
    bool found = false;
    for (std::size_t k = 0; k + 1 < n; ++k) {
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

// Far outside the edge, erfc(x) / 2 is so small that sky + step · edge rounds to sky, and the sums
// of a Jacobian that take it in do not change: there it need not be computed, which saves most of
// the calls to erfc that cost anything (inside the edge erfc is 2 and cheap).
//
// The bound: for x ≥ 0, erfc(x) ≤ exp(−x²) = 2^(−t) with t = x²·log2(e), so erfc(x) / 2 < 2^(2 − ⌊t⌋);
// the factor of eight covers the rounding of t and any error of libm's erfc.
constexpr double log2e = 1.4426950408889634;
constexpr double noTail = std::numeric_limits<double>::infinity();

// The least t at which sky + step · edge is sky for every edge below 2^(2 − ⌊t⌋); +infinity when
// no such t is safe. With |step| < 2^(a + 1) and |sky| ≥ 2^b (a, b their binary exponents),
// |step · edge| < |sky| · 2^−56, less than half the spacing of the numbers around sky, from
// ⌊t⌋ ≥ a − b + 59.
double tailStart(const StepFit& p) {
    if (!std::isfinite(p.sky) || !std::isfinite(p.step) || p.step == 0.0 || !(std::abs(p.sky) >= 0x1p-900) ||
        !(p.sigma > 0.0))
        return noTail;
    const int start = std::max(std::ilogb(p.step) - std::ilogb(p.sky) + 59, 60);
    return start <= 1000 ? static_cast<double>(start) : noTail;
}

// The bound 2^(2 − ⌊t⌋) of an edge left uncomputed at t ≥ 60 (at least 2^−998: never subnormal).
double tailBound(double t) {
    const auto exponent = static_cast<std::uint64_t>(1023 + 2 - static_cast<int>(std::min(t, 1000.0)));
    return std::bit_cast<double>(exponent << 52);
}

// Whether adding a term of magnitude at most `bound` leaves the running sum as it is: the term is
// zero, or below |sum| · 2^−55, less than half the spacing of the numbers around the sum.
bool absorbed(double bound, double sum) {
    return bound == 0.0 || (std::abs(sum) >= 0x1p-960 && bound < std::abs(sum) * 0x1p-55);
}

// The edge term of one sample: erfc((s − s0) / (sigma·√2)) / 2.
double edgeTerm(double ds, const StepFit& p) { return std::erfc(ds / (p.sigma * sqrtTwo)) / 2.0; }

// Sum of squared residuals; also keeps each sample's edge term erfc(...) / 2 when asked, which
// the next Jacobian at the same parameters reuses. An edge left uncomputed in the far tail is kept
// as minus its bound (a true edge term is never negative).
double modelSSE(const double* values, const double* offsets, std::size_t n, const StepFit& p, double* edges) {
    const double tail = tailStart(p);
    // t from ds² (within a few units in the last place of x²·log2 e, which the bound allows for):
    // no division where the edge is left uncomputed.
    const double scale = p.sigma * sqrtTwo;
    const double perSquare = log2e / (scale * scale);
    double sse = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double ds = offsets[k] - p.s0;
        const double t = ds * ds * perSquare;
        double e;
        if (ds > 0.0 && t >= tail) {  // (sigma > 0 when tail is finite)
            if (edges) edges[k] = -tailBound(t);
            e = values[k] - p.sky;  // (sky + step · edge is sky)
        } else {
            const double edge = edgeTerm(ds, p);
            if (edges) edges[k] = edge;
            e = values[k] - (p.sky + p.step * edge);
        }
        sse += e * e;
    }
    return sse;
}

// The Jacobian's Gaussian columns at p: j2 = step·phi / sigma and j3 = step·phi·(s − s0) / sigma²
// with phi = exp(−z²/2) / √(2π), z = (s − s0) / sigma. The arithmetic runs on two samples at a
// time (each lane does the scalar operations, so the values are the same), the calls to exp one
// after another; the divisions, not the calls, were what the arithmetic waited on.
void gaussianTerms(const double* offsets, std::size_t n, const StepFit& p, double* j2, double* j3) {
    const double sigmaSquared = p.sigma * p.sigma;
    std::size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const Pair ds = Pair{offsets[k], offsets[k + 1]} - p.s0;
        const Pair z = ds / p.sigma;
        const Pair exponent = -z * z / 2.0;
        j2[k] = exponent[0];
        j2[k + 1] = exponent[1];
    }
    for (; k < n; ++k) {
        const double z = (offsets[k] - p.s0) / p.sigma;
        j2[k] = -z * z / 2.0;
    }
    for (k = 0; k < n; ++k) j2[k] = std::exp(j2[k]);
    for (k = 0; k + 2 <= n; k += 2) {
        const Pair ds = Pair{offsets[k], offsets[k + 1]} - p.s0;
        const Pair phi = Pair{j2[k], j2[k + 1]} / sqrtTwoPi;
        const Pair a = p.step * phi / p.sigma;
        const Pair b = p.step * phi * ds / sigmaSquared;
        j2[k] = a[0];
        j2[k + 1] = a[1];
        j3[k] = b[0];
        j3[k + 1] = b[1];
    }
    for (; k < n; ++k) {
        const double ds = offsets[k] - p.s0;
        const double phi = j2[k] / sqrtTwoPi;
        j2[k] = p.step * phi / p.sigma;
        j3[k] = p.step * phi * ds / sigmaSquared;
    }
}

std::optional<StepFit> fit(const double* values, const double* offsets, std::size_t n, const StepFit& initial,
                           double maxSigma, ProfileScratch& w) {
    w.reserve(n);
    double* currentEdges = w.currentEdges.data();
    double* trialEdges = w.trialEdges.data();
    double* const slope2 = w.j2.data();
    double* const slope3 = w.j3.data();
    StepFit current = initial;
    double sse = modelSSE(values, offsets, n, current, currentEdges);
    double lambda = 0.001;
    for (int iteration = 0; iteration < 8; ++iteration) {
        // JᵀJ (symmetric: each product j[r]·j[c] equals j[c]·j[r], so the upper triangle is summed
        // and mirrored; j[0] = 1) and Jᵀe, the sums kept in register pairs.
        gaussianTerms(offsets, n, current, slope2, slope3);
        Pair p01{0, 0}, p02{0, 0}, p11{0, 0}, p13{0, 0}, p23{0, 0}, e01{0, 0}, e23{0, 0};
        for (std::size_t k = 0; k < n; ++k) {
            const double ds = offsets[k] - current.s0;
            const double j2 = slope2[k], j3 = slope3[k];
            double edge = currentEdges[k];
            if (edge < 0.0) {
                // Left uncomputed: sky + step · edge is sky, so the residual is known; when every
                // sum that takes the edge in would stay as it is, the edge counts as zero (adding
                // zero leaves those sums, never zero themselves here, as they are), else it is
                // computed after all.
                const double bound = -edge;
                const double residual = values[k] - current.sky;
                const bool negligible = absorbed(bound, p01[1]) && absorbed(bound * bound, p11[0]) &&
                                        absorbed(bound * std::abs(j2), p11[1]) &&
                                        absorbed(bound * std::abs(j3), p13[0]) &&
                                        absorbed(bound * std::abs(residual), e01[1]);
                edge = negligible ? 0.0 : edgeTerm(ds, current);
            }
            const double e = values[k] - (current.sky + current.step * edge);
            p01 += Pair{1.0, edge};
            p02 += Pair{j2, j3};
            p11 += Pair{edge * edge, edge * j2};
            p13 += Pair{edge * j3, j2 * j2};
            p23 += Pair{j2 * j3, j3 * j3};
            e01 += Pair{e, edge * e};
            e23 += Pair{j2 * e, j3 * e};
        }
        const std::array<std::array<double, 4>, 4> jtj{{{p01[0], p01[1], p02[0], p02[1]},
                                                        {p01[1], p11[0], p11[1], p13[0]},
                                                        {p02[0], p11[1], p13[1], p23[0]},
                                                        {p02[1], p13[0], p23[0], p23[1]}}};
        const std::array<double, 4> jte{e01[0], e01[1], e23[0], e23[1]};
        bool accepted = false;
        for (int attempt = 0; attempt < 4; ++attempt) {
            auto damped = jtj;
            for (int d = 0; d < 4; ++d) damped[d][d] *= 1.0 + lambda;
            const auto delta = solve4x4(damped, jte);
            if (!delta) return std::nullopt;
            const StepFit trial{current.sky + (*delta)[0], current.step + (*delta)[1], current.s0 + (*delta)[2],
                                std::max(current.sigma + (*delta)[3], minimumSigma), 0.0};
            const double trialSSE = modelSSE(values, offsets, n, trial, trialEdges);
            if (trialSSE < sse) {
                sse = trialSSE;
                lambda = std::max(lambda / 3.0, 1e-7);
                const bool converged = std::abs((*delta)[2]) < 0.001 && std::abs((*delta)[3]) < 0.001 * current.sigma;
                current = trial;
                std::swap(currentEdges, trialEdges);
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

}  // namespace

std::optional<double> percentile(std::vector<double> values, double p) {
    if (values.empty()) return std::nullopt;
    return percentileInPlace(values.data(), values.size(), p);
}

std::optional<StepFit> initialStepFit(const std::vector<double>& values, const std::vector<double>& offsets,
                                      double halfWindow) {
    ProfileScratch scratch;
    return estimate(values.data(), offsets.data(), std::min(values.size(), offsets.size()), halfWindow, scratch);
}

double stepModelSSE(const std::vector<double>& values, const std::vector<double>& offsets, const StepFit& p) {
    return modelSSE(values.data(), offsets.data(), std::min(values.size(), offsets.size()), p, nullptr);
}

std::optional<StepFit> fitStep(const std::vector<double>& values, const std::vector<double>& offsets,
                               const StepFit& initial, double maxSigma) {
    ProfileScratch scratch;
    return fit(values.data(), offsets.data(), std::min(values.size(), offsets.size()), initial, maxSigma, scratch);
}

FocusMeasurement measure(const Frame& frame, const LunarDisk& disk) {
    // Every list is kept per thread: focus is measured on every frame, and after the first one
    // a measurement allocates nothing. Profiles are sampled, and candidates fitted, in parts that
    // may run on the detection's worker threads: each part uses the scratch of the thread that
    // runs it and writes only its own profiles' results, which are then taken in profile order.
    struct Scratch {
        std::vector<double> offsets, samples, steps, residuals, widths;
        std::vector<StepFit> initials, kept, strong;
        std::vector<std::size_t> starts, fitted;
        std::array<std::optional<StepFit>, profileCount> estimates, fits;
    };
    // (Named by a reference: the parts running on worker threads must use this thread's lists.)
    thread_local Scratch perThread;
    Scratch& w = perThread;
    auto percentileOf = [](std::vector<double>& values, double p) -> std::optional<double> {
        if (values.empty()) return std::nullopt;
        return percentileInPlace(values.data(), values.size(), p);
    };

    const int h = halfWindow(disk.radius);
    std::vector<double>& offsets = w.offsets;
    offsets.resize(static_cast<std::size_t>(4 * h + 1));
    for (int k = 0; k <= 4 * h; ++k) offsets[k] = static_cast<double>(k) * 0.5 - static_cast<double>(h);

    // Every profile's samples in its own place of one buffer.
    const std::size_t n = offsets.size();
    std::vector<double>& samples = w.samples;
    samples.resize(n * profileCount);
    // Small parts, which the threads claim as they come free: profiles differ much in cost (a fit
    // takes one to eight iterations of one to four attempts), and with small parts no thread is
    // left with a long one at the end.
    const bool shared = WorkerPool::partCount(profileCount, 1, 2) > 1;
    auto partsOf = [&](std::size_t items, std::size_t perPart) {
        return shared ? (items + perPart - 1) / perPart : std::size_t{1};
    };
    auto partBegin = [](std::size_t part, std::size_t parts, std::size_t count) { return count * part / parts; };
    const std::size_t sampleParts = partsOf(profileCount, 4);
    WorkerPool::run(sampleParts, [&](std::size_t part) {
        ProfileScratch& scratch = threadScratch();
        const std::size_t end = partBegin(part + 1, sampleParts, profileCount);
        for (std::size_t i = partBegin(part, sampleParts, profileCount); i < end; ++i) {
            const double theta = static_cast<double>(i) * (2.0 * pi) / static_cast<double>(profileCount);
            double* profile = samples.data() + i * n;
            w.estimates[i].reset();
            if (!sampleProfileInto(frame, disk, offsets, std::cos(theta), std::sin(theta), profile)) continue;
            w.estimates[i] = estimate(profile, offsets.data(), n, h, scratch);
        }
    });
    std::vector<StepFit>& initials = w.initials;
    std::vector<std::size_t>& starts = w.starts;
    initials.clear();
    starts.clear();
    for (std::size_t i = 0; i < profileCount; ++i) {
        if (!w.estimates[i]) continue;
        starts.push_back(i * n);
        initials.push_back(*w.estimates[i]);
    }
    std::vector<double>& steps = w.steps;
    steps.clear();
    for (const StepFit& c : initials) steps.push_back(c.step);
    const auto p90 = percentileOf(steps, 0.9);
    if (!p90 || !(*p90 > 0.0)) return FocusMeasurement::failed(0);

    const std::size_t candidates = initials.size();
    const double contrast = 0.3 * *p90;
    // Only the candidates with enough contrast are fitted; the parts share out those.
    std::vector<std::size_t>& fitted = w.fitted;
    fitted.clear();
    for (std::size_t c = 0; c < candidates; ++c) {
        w.fits[c].reset();
        if (initials[c].step >= contrast) fitted.push_back(c);
    }
    const std::size_t fitParts = partsOf(fitted.size(), 2);
    WorkerPool::run(fitParts, [&](std::size_t part) {
        ProfileScratch& scratch = threadScratch();
        const std::size_t end = partBegin(part + 1, fitParts, fitted.size());
        for (std::size_t f = partBegin(part, fitParts, fitted.size()); f < end; ++f) {
            const std::size_t c = fitted[f];
            w.fits[c] = FocusMeter::fit(samples.data() + starts[c], offsets.data(), n, initials[c], h, scratch);
        }
    });
    std::vector<StepFit>& kept = w.kept;
    kept.clear();
    for (std::size_t c = 0; c < candidates; ++c) {
        const std::optional<StepFit>& fit = w.fits[c];
        if (fit && std::abs(fit->s0) <= 0.5 * h && fit->step > 0.0 && 5.0 * fit->rms <= fit->step) kept.push_back(*fit);
    }
    steps.clear();
    for (const StepFit& f : kept) steps.push_back(f.step);
    const auto keptP90 = percentileOf(steps, 0.9);
    if (!keptP90) return FocusMeasurement::failed(0);
    std::vector<StepFit>& strong = w.strong;
    strong.clear();
    for (const StepFit& f : kept)
        if (f.step >= 0.5 * *keptP90) strong.push_back(f);

    std::vector<double>& residuals = w.residuals;
    residuals.clear();
    for (const StepFit& f : strong) residuals.push_back(f.rms);
    const double medianRMS = percentileOf(residuals, 0.5).value_or(0.0);
    std::vector<double>& widths = w.widths;
    widths.clear();
    for (const StepFit& f : strong)
        if (f.rms <= 3.0 * medianRMS) widths.push_back(f.sigma * sqrtTwoPi);
    const auto accepted = static_cast<std::int64_t>(widths.size());
    if (accepted < FocusMeasurement::minimumProfiles) return FocusMeasurement::failed(accepted);
    return FocusMeasurement::measured(*percentileOf(widths, 0.5), accepted);
}

}  // namespace tessarune::FocusMeter
