/*
 * Keeps the Moon's position as a motion model plus the shift that guide pulses have accumulated,
 * with all mutable state behind one lock. Each public time is turned into model time by
 * subtracting origin_ before the model helpers run. applyPulse logs every pulse but adds a shift
 * only for responsive directions, using the direction's rate rotated to the moment the pulse
 * ended.
 */
#include "Simulation/SimulatedMount.hpp"

#include <cmath>

namespace tessarune {

namespace {

// The position is start plus linear drift, plus a sine oscillation, plus every jump whose time has
// been reached. Jumps stay applied afterwards, so they act as steps.
ImagePoint modelPosition(const MountModel& model, double t) {
    double x = model.start.x + model.drift.dx * t;
    double y = model.start.y + model.drift.dy * t;
    // A period that is not above zero (NaN included) switches the periodic error off.
    if (model.oscillationPeriod > 0) {
        double factor = std::sin(2.0 * pi * t / model.oscillationPeriod);
        x = x + factor * model.oscillationAmplitude.dx;
        y = y + factor * model.oscillationAmplitude.dy;
    }
    for (const auto& jump : model.jumps) {
        // With >= a jump counts from its exact time. The order of jumps does not change the sum.
        if (t >= jump.time) {
            x = x + jump.displacement.dx;
            y = y + jump.displacement.dy;
        }
    }
    return {x, y};
}

ImageVector rotatedRate(const MountModel& model, GuideDirection direction, double t) {
    auto found = model.rates.find(direction);
    ImageVector v = found == model.rates.end() ? ImageVector::zero() : found->second;
    // Converts degrees per minute to radians at t. Example: 6 degrees per minute at t = 60 s gives
    // 6 degrees, about 0.105 rad.
    double theta = t * model.rotationDegreesPerMinute / 60.0 * pi / 180.0;
    double c = std::cos(theta);
    double s = std::sin(theta);
    // Counterclockwise rotation of the rate by theta.
    return {v.dx * c - v.dy * s, v.dx * s + v.dy * c};
}

}  // namespace

SimulatedMount::SimulatedMount(MountModel model, double origin)
    : origin_(origin), state_(State{std::move(model), ImageVector::zero(), {}, {}}) {}

ImagePoint SimulatedMount::position(double t) const {
    // origin_ is const, so the shift is done before taking the lock.
    const double modelTime = t - origin_;
    return state_.withLock([modelTime](const State& s) {
        ImagePoint p = modelPosition(s.model, modelTime);
        return ImagePoint{p.x + s.pulseDisplacement.dx, p.y + s.pulseDisplacement.dy};
    });
}

void SimulatedMount::applyPulse(GuideDirection direction, Duration duration, double t) {
    state_.withLock([&](State& s) {
        s.pulses.push_back(Pulse{direction, duration, t});
        // The pulse is logged first, so pulses() also lists pulses that an unresponsive direction
        // ignored.
        if (s.unresponsive.contains(direction)) return;
        double seconds = duration.secondsValue();
        ImageVector rate = rotatedRate(s.model, direction, t - origin_);
        // Example: 0.5 s at an unrotated rate of (2, 0) adds (1, 0).
        s.pulseDisplacement = ImageVector{s.pulseDisplacement.dx + seconds * rate.dx, s.pulseDisplacement.dy + seconds * rate.dy};
    });
}

ImageVector SimulatedMount::rate(GuideDirection direction, double t) const {
    return state_.withLock([&](const State& s) { return rotatedRate(s.model, direction, t - origin_); });
}

MountModel SimulatedMount::model() const {
    return state_.withLock([](const State& s) { return s.model; });
}

void SimulatedMount::setUnresponsive(std::set<GuideDirection> directions) {
    state_.withLock([&](State& s) { s.unresponsive = std::move(directions); });
}

void SimulatedMount::addJump(double time, ImageVector displacement) {
    state_.withLock([&](State& s) { s.model.jumps.push_back(MountModel::Jump{time, displacement}); });
}

std::vector<SimulatedMount::Pulse> SimulatedMount::pulses() const {
    return state_.withLock([](const State& s) { return s.pulses; });
}

}  // namespace tessarune
