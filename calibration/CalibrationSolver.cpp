/*
 * Builds a calibration from the pulse samples. For each guide line, a least-squares fit through
 * the origin of displacement against pulse seconds gives a rate vector; the fit is rejected if the
 * summed motion is too small or the residuals are too large. solve() then requires each axis's two
 * lines to point roughly opposite ways at similar speeds. It forms the axis matrix from
 * half-differences of opposite rates and requires its columns to be far enough from parallel. The
 * first failing test, in that order, is returned.
 */
#include "calibration/CalibrationSolver.hpp"

#include <algorithm>
#include <cmath>

namespace tessarune {

namespace {

// rate is pixels moved per second of pulse; uncertainty is relative to the fitted speed.
struct LineFit {
    ImageVector rate;
    double uncertainty = 0.0;
};

// Least-squares fit through the origin of one line's displacements against its pulse lengths.
Expected<LineFit, CalibrationFailure> fitLine(GuideDirection line, const std::vector<CalibrationSample>& samples,
                                              double minDisplacement) {
    std::vector<ImageVector> d;
    std::vector<double> t;
    for (const auto& s : samples) {
        if (s.direction != line) continue;
        d.push_back(s.displacement());
        t.push_back(s.pulse.secondsValue());
    }
    const auto n = static_cast<double>(d.size());

    ImageVector sumD;
    double sumT2 = 0.0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        sumD = sumD + d[i];
        sumT2 += t[i] * t[i];
    }
    // A movement exactly at the minimum passes; NaN movements fall through to the later tests.
    if (d.empty() || sumD.length() < minDisplacement || !(sumT2 > 0.0)) {
        return unexpected(CalibrationFailure::insufficientMovement(line));
    }

    double sumTDx = 0.0;
    double sumTDy = 0.0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        sumTDx += t[i] * d[i].dx;
        sumTDy += t[i] * d[i].dy;
    }
    // Minimising the sum of |d − rate·t|² gives rate = Σ t·d / Σ t². For example, pulses of 1 s
    // and 2 s moving (5,0) and (10,0) give 25/5, so rate (5,0).
    const ImageVector rate{sumTDx / sumT2, sumTDy / sumT2};

    double sumR2 = 0.0;
    double sumLength = 0.0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        const double r = (d[i] - rate * t[i]).length();
        sumR2 += r * r;
        sumLength += d[i].length();
    }
    const double rms = std::sqrt(sumR2 / n);
    // The limit is the larger of half the mean displacement length and 1.5 px. A mean of 10 px
    // allows an RMS up to 5 px; a mean of 2 px allows 1.5 px.
    const double limit = std::max(CalibrationSolver::noiseFraction * sumLength / n, CalibrationSolver::noiseFloorPixels);
    if (rms > limit) return unexpected(CalibrationFailure::excessiveNoise(line));

    double uncertainty = CalibrationSolver::defaultUncertainty;
    const double speed = rate.length();
    // With a single sample, n − 1 would be zero, and with zero speed the division is undefined, so
    // the default is kept in both cases.
    if (d.size() >= 2 && speed != 0.0) {
        // Standard error of the fitted speed, relative to the speed.
        uncertainty = std::sqrt(sumR2 / (n - 1.0)) / std::sqrt(sumT2) / speed;
    }
    return LineFit{rate, uncertainty};
}

}  // namespace

Expected<Calibration, CalibrationFailure> CalibrationSolver::solve(const std::vector<CalibrationSample>& samples,
                                                                   const CalibrationGeometry& geometry,
                                                                   const GuidingConfiguration& configuration,
                                                                   Timestamp now) {
    std::map<GuideDirection, ImageVector> rates;
    std::map<GuideDirection, double> uncertainty;
    for (GuideDirection line : allGuideDirections) {
        auto fit = fitLine(line, samples, configuration.minCalibrationDisplacement);
        if (!fit) return unexpected(fit.error());
        rates[line] = fit->rate;
        uncertainty[line] = fit->uncertainty;
    }

    for (GuideAxis axis : allGuideAxes) {
        const ImageVector pos = rates[positive(axis)];
        const ImageVector neg = rates[negative(axis)];
        // South's and west's rates are reversed before comparing, so a well-behaved axis gives an
        // angle near zero.
        if ((-neg).angleDegrees(pos) > maxOppositeAngleDegrees) {
            return unexpected(CalibrationFailure::inconsistentAxis(axis));
        }
        // The floor on the divisor avoids dividing by zero when the negative line did not move.
        // For example, north 6 px/s against south 4 px/s gives 1.5, which passes.
        const double ratio = pos.length() / std::max(neg.length(), minimumSpeed);
        // Written as a negated range test so that a NaN ratio also fails.
        if (!(ratio >= minOppositeRateRatio && ratio <= maxOppositeRateRatio)) {
            return unexpected(CalibrationFailure::inconsistentAxis(axis));
        }
    }

    // Each column averages an axis's two opposite lines. For example, north (4,0) and south (−6,0)
    // give (10,0)·0.5 = (5,0).
    const Matrix2 axes{(rates[GuideDirection::north] - rates[GuideDirection::south]) * 0.5,
                       (rates[GuideDirection::east] - rates[GuideDirection::west]) * 0.5};
    const double axisAngle = axes.column1.angleDegrees(axes.column0);
    if (!(axisAngle >= minAxisAngleDegrees && axisAngle <= maxAxisAngleDegrees)) {
        return unexpected(CalibrationFailure::degenerateAxes(axisAngle));
    }

    Calibration calibration;
    // A new random id is drawn on every successful solve, so identical samples still give distinct
    // calibrations.
    calibration.id = Uuid::random();
    calibration.createdAt = now;
    calibration.rates = rates;
    calibration.axisMatrix = axes;
    calibration.conditionNumber = axes.conditionNumber();
    calibration.axisAngleDegrees = axisAngle;
    // Each axis reports the worse (larger) uncertainty of its two lines.
    calibration.rateUncertainty = {
        {GuideAxis::ns, std::max(uncertainty[GuideDirection::north], uncertainty[GuideDirection::south])},
        {GuideAxis::ew, std::max(uncertainty[GuideDirection::east], uncertainty[GuideDirection::west])},
    };
    calibration.samples = samples;
    calibration.geometry = geometry;
    calibration.status = CalibrationStatus::valid();
    return calibration;
}

}  // namespace tessarune
