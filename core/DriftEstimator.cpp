/*
 * Fits a least-squares line to the Moon's positions with our own corrections removed, and judges
 * whether that fit can be used to hold position. record subtracts the correction total that
 * addCorrection has built up so far, and predictedPosition adds the current total back. A pulse's
 * shift must therefore be added before later centres are recorded. The code and message functions
 * read one table in the order of the variant's cases.
 */
#include "core/DriftEstimator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/GuidingConfiguration.hpp"

namespace tessarune {

double DriftEstimate::rateUncertainty() const {
    // Without a positive span there is no slope to trust, so the uncertainty is +∞.
    if (!(span > Duration::zero())) return std::numeric_limits<double>::infinity();
    // 3.4641… is √12. For example, a residual of 0.5 px over 60 s gives 0.5·3.464/60 ≈ 0.029 px/s.
    return residualRMS * 3.4641016151377544 / span.secondsValue();
}

ImagePoint DriftEstimate::position(MonotonicTime t) const {
    double delta = (t - originTime).secondsValue();
    return ImagePoint{origin.x + rate.dx * delta, origin.y + rate.dy * delta};
}

void DriftEstimator::record(ImagePoint centre, MonotonicTime time) {
    double t = time.seconds;
    // A sample that comes too soon is dropped entirely, and the window is not trimmed on that call
    // either. Earlier times are rejected too, so stored times always rise.
    if (!samples_.empty() && t - samples_.back().time < minimumSpacing.secondsValue()) return;
    // The correction total is removed: a centre of (100, 50) after corrections of (3, −1) is
    // stored as (97, 51).
    samples_.push_back(Sample{t, ImagePoint{centre.x - correction_.dx, centre.y - correction_.dy}});

    double cutoff = t - window_.secondsValue();
    std::size_t firstKept = 0;
    while (firstKept < samples_.size() && !(samples_[firstKept].time >= cutoff)) ++firstKept;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(firstKept));
}

ImageVector DriftEstimator::addCorrection(ImageVector shift) {
    correction_ = correction_ + shift;
    return correction_;
}

void DriftEstimator::reset() {
    samples_.clear();
    correction_ = ImageVector::zero();
}

std::optional<DriftEstimate> DriftEstimator::estimate(std::optional<MonotonicTime> upTo) const {
    // The samples used are those at or before `upTo`, in stored order; they are visited in place
    // rather than copied, since the history can hold thousands of them.
    auto used = [&](const Sample& s) { return !upTo || s.time <= upTo->seconds; };

    const Sample* first = nullptr;
    const Sample* last = nullptr;
    std::size_t n = 0;
    for (const Sample& s : samples_) {
        if (!used(s)) continue;
        if (!first) first = &s;
        last = &s;
        ++n;
    }
    // Two or more samples with distinct times are needed; otherwise there is no slope.
    if (n < 2 || !(first->time < last->time)) return std::nullopt;

    // Times are taken relative to the newest used sample h, so the intercept is the position at h
    // and the sums stay small.
    double h = last->time;
    double sdd = 0.0, sd = 0.0, sdpx = 0.0, sdpy = 0.0, spx = 0.0, spy = 0.0;
    for (const Sample& s : samples_) {
        if (!used(s)) continue;
        double d = s.time - h;
        sdd += d * d;
        sd += d;
        sdpx += d * s.position.x;
        sdpy += d * s.position.y;
        spx += s.position.x;
        spy += s.position.y;
    }
    double count = static_cast<double>(n);
    // n·Σd² − (Σd)² is n² times the variance of the times. It is zero when all times coincide,
    // which would make the division below fail.
    double denominator = count * sdd - sd * sd;
    if (!(denominator > 0)) return std::nullopt;

    ImageVector rate{(count * sdpx - sd * spx) / denominator, (count * sdpy - sd * spy) / denominator};
    // The intercept is the mean position minus the slope times the mean offset d.
    ImagePoint origin{(spx - sd * rate.dx) / count, (spy - sd * rate.dy) / count};

    double squares = 0.0;
    for (const Sample& s : samples_) {
        if (!used(s)) continue;
        double d = s.time - h;
        double rx = s.position.x - (origin.x + rate.dx * d);
        double ry = s.position.y - (origin.y + rate.dy * d);
        squares += rx * rx + ry * ry;
    }

    return DriftEstimate{
        .rate = rate,
        .origin = origin,
        .originTime = MonotonicTime{h},
        .span = MonotonicTime{h} - MonotonicTime{first->time},
        .sampleCount = static_cast<std::int64_t>(n),
        .residualRMS = std::sqrt(squares / count),
    };
}

ImagePoint DriftEstimator::predictedPosition(const DriftEstimate& estimate, MonotonicTime time) const {
    ImagePoint p = estimate.position(time);
    // Adds back the correction total that record subtracted, so the prediction matches what the
    // camera sees now.
    return ImagePoint{p.x + correction_.dx, p.y + correction_.dy};
}

namespace {
struct CodeAndMessage {
    std::string_view code;
    std::string_view message;
};
constexpr CodeAndMessage texts[] = {
    {"disabled", "holding position is turned off in Settings."},
    {"building", "not enough guiding yet to know the drift."},
    {"unsteady", "the drift was not steady enough to predict."},
    {"tooFast", "the drift is too fast to cancel within the pulse limits."},
};
}  // namespace

// index() picks the row, so the rows must stay in the variant's order.
std::string_view code(const CoastingUnavailable& reason) { return texts[reason.index()].code; }
std::string_view message(const CoastingUnavailable& reason) { return texts[reason.index()].message; }

std::optional<CoastingUnavailable> coastingUnavailableReason(const std::optional<DriftEstimate>& estimate,
                                                             const CoastingSettings& settings) {
    // With no fit at all, the whole minimum history is still to come.
    if (!estimate) return CoastingBuilding{settings.minimumHistory};
    if (estimate->span < settings.minimumHistory || estimate->sampleCount < DriftEstimator::minimumSamples) {
        // With enough span but too few samples there is no time left to wait for, only frames.
        return CoastingBuilding{std::max(settings.minimumHistory - estimate->span, Duration::zero())};
    }
    // This is checked only after the history is long enough, so a short noisy fit is reported as
    // building, not unsteady.
    if (estimate->rateUncertainty() > settings.maxRateUncertainty) return CoastingUnsteady{};
    return std::nullopt;
}

}  // namespace tessarune
