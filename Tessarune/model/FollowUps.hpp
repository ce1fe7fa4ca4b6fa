#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/AppState.hpp"
#include "session/SessionSnapshot.hpp"
#include "session/UserIntent.hpp"

namespace tessarune {

// A pending "Calibrate & Guide" request.
struct PendingGuide {
    // The start-calibration intent went out; no calibrating snapshot has been seen yet.
    struct Requested {
        std::chrono::steady_clock::time_point at;
        std::uint64_t request = 0;  // tells one request from a later one
        bool operator==(const Requested&) const = default;
    };
    // A calibrating snapshot has been seen; guiding follows a valid calibration.
    struct Calibrating {
        bool operator==(const Calibrating&) const = default;
    };
    std::variant<Requested, Calibrating> value;

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    bool operator==(const PendingGuide&) const = default;
};

// What the application sends by itself besides what the user asks for: the preview and detection
// after a connect, and the calibration, target and guiding of one "Calibrate & Guide". The
// functions in `followups` decide it from values alone (what is pending, the snapshot, the time
// on the monotonic clock); the application model only sends what they return and hands back the
// snapshots it receives and the ends of the steps it was told to report.
struct FollowUps {
    // Set by a connect: the preview and then detection start as the states come in.
    bool startDetectionAfterConnect = false;
    std::optional<PendingGuide> guideAfterCalibration;
    std::uint64_t lastRequest = 0;  // the number of the latest "Calibrate & Guide" request
    // Stop requests so far: a follow-up goes out only if none came since the command it follows.
    std::uint64_t stops = 0;

    bool operator==(const FollowUps&) const = default;
};

// What to do once an intent's step is over: hand the state the step ended in to
// `followups::stepOver` with this, unless it is `None`.
struct StepReply {
    struct None {
        bool operator==(const None&) const = default;
    };
    // The start of request `request`'s calibration: refused, it ends the request at once.
    struct CalibrationStart {
        std::uint64_t request = 0;
        bool operator==(const CalibrationStart&) const = default;
    };
    // The target guiding needs is set: guiding starts next, marked as a follow-up or not like the
    // target before it, unless the user stopped since (`stops` is the count when it was sent).
    struct TargetSet {
        bool followUp = false;
        std::uint64_t stops = 0;
        bool operator==(const TargetSet&) const = default;
    };
    std::variant<None, CalibrationStart, TargetSet> value;

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    bool operator==(const StepReply&) const = default;
};

// One intent to send, in the order given, and what its step's end asks for.
struct OutgoingIntent {
    UserIntent intent;
    StepReply reply;
};

// The follow-ups after an event, and the intents to send for it.
struct FollowUpDecision {
    FollowUps followUps;
    std::vector<OutgoingIntent> send;
};

namespace followups {

using TimePoint = std::chrono::steady_clock::time_point;

// The longest a request waits for its calibration to be seen.
inline constexpr std::chrono::milliseconds requestLifetime{3000};

// The user connects a camera: the connect, and the preview and detection to follow.
FollowUpDecision connect(FollowUps current, std::string cameraID);

// "Calibrate & Guide" on the latest snapshot (nothing before the first one): guiding at once on a
// valid calibration, else a new request and the start of a calibration.
FollowUpDecision calibrateAndGuide(FollowUps current, const std::optional<SessionSnapshot>& latest, TimePoint now);

// The user starts guiding on `basis`: when it has no target, the target on the current lunar
// centre first, and guiding once that step is over, so the engine sees the target first.
FollowUpDecision startGuiding(FollowUps current, const SessionSnapshot& basis);

// A snapshot came in; `previous` is the state of the one before it (none for the first).
FollowUpDecision snapshot(FollowUps current, const std::optional<AppState>& previous, const SessionSnapshot& next,
                          TimePoint now);

// The step of an intent sent with `reply` is over, in `stateAfterStep`.
FollowUpDecision stepOver(FollowUps current, const StepReply& reply, const AppState& stateAfterStep);

// The user stops: the user's last word. The follow-ups of commands given before it (the guiding
// after a target, the guiding after a calibration) are no longer sent; the stop itself is the
// caller's to send, ahead of everything.
FollowUps stop(FollowUps current);

}  // namespace followups

}  // namespace tessarune
