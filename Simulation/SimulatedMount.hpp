#pragma once

#include <set>
#include <vector>

#include "Simulation/MountModel.hpp"
#include "core/Duration.hpp"
#include "core/LockedValue.hpp"

namespace tessarune {

// The live mount of one opened simulated (or replay) camera: the motion model plus the image
// shift that every released guide pulse has added. Shared by the camera session, the line driver
// and the frame source, which run on different threads; every operation holds the mount's lock
// only for its own arithmetic.
//
// Times given to the operations are readings of the session's time source. The model's own times
// (its start at t = 0, its jumps, the rotation of its rates) count from `origin`, the reading at
// which the camera was opened, so a scenario plays the same whenever it is connected.
class SimulatedMount {
public:
    struct Pulse {
        GuideDirection direction = GuideDirection::north;
        Duration duration;
        double time = 0.0;  // s: when the pulse ended
        bool operator==(const Pulse&) const = default;
    };

    struct State {
        MountModel model;
        ImageVector pulseDisplacement;          // never reset while the mount lives
        std::set<GuideDirection> unresponsive;  // logged but ignored
        std::vector<Pulse> pulses;              // only grows
    };

    explicit SimulatedMount(MountModel model, double origin = 0.0);

    // The time-source reading at which the model's time is 0.
    double origin() const { return origin_; }

    // Where the Moon's centre is at t: the model's position plus every pulse released so far
    // (pulses carry no time stamp, so an earlier t still includes them).
    ImagePoint position(double t) const;
    // Logs the pulse and, unless its direction is unresponsive, adds duration × the rate of the
    // direction rotated to t (the moment the pulse ended).
    void applyPulse(GuideDirection direction, Duration duration, double t);
    // The rate of `direction` rotated to t; (0, 0) for a direction without a rate.
    ImageVector rate(GuideDirection direction, double t) const;

    MountModel model() const;
    void setUnresponsive(std::set<GuideDirection> directions);
    // A jump at `time` of the model's own clock (seconds since `origin`).
    void addJump(double time, ImageVector displacement);
    std::vector<Pulse> pulses() const;

private:
    const double origin_;
    LockedValue<State> state_;
};

}  // namespace tessarune
