#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/CameraSettings.hpp"
#include "core/ClosedRange.hpp"
#include "core/Duration.hpp"
#include "core/ExposureRange.hpp"
#include "core/GuidingConfiguration.hpp"
#include "session/SessionSnapshot.hpp"

namespace tessarune {

// What the camera control panel edits and how its edits become camera settings, without any
// widget: the panel shows these values and hands the user's acts to the operations below, which
// say what to send. Every operation takes the latest snapshot (none before the first) and, where
// sends are throttled, the current instant of a monotonic clock.
struct CameraControlState {
    using Clock = std::chrono::steady_clock;

    // The exposure limits used while no camera has reported any.
    static const ClosedRange<Duration> fallbackLimits;  // 32 µs … 10 s
    // A dragged slider sends at most once per this interval (measured from the last `apply`).
    static constexpr std::chrono::milliseconds sendInterval{250};

    // What an operation asks the panel to do.
    struct Outcome {
        // Settings to hand to the session (already differing from the snapshot's).
        std::optional<CameraSettings> send;
        // Bring the view back in line with the snapshot once the current event is over.
        bool syncLater = false;
        // The typed value was refused (it cannot be converted); the field shows the state again.
        bool rejected = false;
        bool operator==(const Outcome&) const = default;
    };

    // --- view state ---
    std::optional<std::string> rangeID;
    std::int64_t exposureValue = 5;  // in the unit of the current range
    double exposureSlider = 0.0;     // 0…1
    std::int64_t gainValue = 0;
    bool draggingExposure = false;
    bool draggingGain = false;
    std::optional<Clock::time_point> lastSent;  // none: the distant past

    // --- derived from the snapshot ---
    // A camera that takes settings is connected and usable (not lost: no error, not disconnected).
    static bool canEdit(const SessionSnapshot* snapshot);
    // The snapshot's automatic-exposure settings, the defaults without a snapshot.
    static AutoExposureSettings shownAutoSettings(const SessionSnapshot* snapshot);
    // The exposure ranges within the camera's limits (the fallback limits without any).
    static std::vector<ExposureRange> ranges(const SessionSnapshot* snapshot);
    // The chosen range while it is one of `ranges`.
    std::optional<ExposureRange> currentRange(const SessionSnapshot* snapshot) const;
    // The settings the panel shows: the camera's, or for a camera that refuses settings, the last
    // frame's exposure and gain.
    static std::optional<CameraSettings> displayedSettings(const SessionSnapshot* snapshot);
    // The gain slider's range: the camera's gain limits, at least one step wide (0…600 without).
    static ClosedRange<double> gainRange(const SessionSnapshot* snapshot);
    // The unit symbol of the exposure field: the current range's, "ms" without one.
    std::string unitSymbol(const SessionSnapshot* snapshot) const;

    // --- the user's acts ---
    // Return in the exposure field with the typed number.
    Outcome commitExposureField(std::int64_t typed, const SessionSnapshot* snapshot, Clock::time_point now);
    // The exposure stepper: one step of the current range up (+1) or down (−1).
    Outcome stepExposure(int direction, const SessionSnapshot* snapshot, Clock::time_point now);
    // The user picked the range `id` in the picker. Only a pick by the user lands here: the panel's
    // own range changes (after a typed exposure or a sync) never do, so a typed exposure prevails.
    Outcome rangePicked(const std::string& id, const SessionSnapshot* snapshot, Clock::time_point now);
    Outcome exposureSliderPressed();
    Outcome exposureSliderMoved(double fraction, const SessionSnapshot* snapshot, Clock::time_point now);
    Outcome exposureSliderReleased(const SessionSnapshot* snapshot, Clock::time_point now);
    // Return in the gain field with the typed number.
    Outcome commitGainField(std::int64_t typed, const SessionSnapshot* snapshot, Clock::time_point now);
    // The gain stepper: the shown gain plus or minus one, sent at once.
    Outcome stepGain(int direction, const SessionSnapshot* snapshot, Clock::time_point now);
    Outcome gainSliderPressed();
    Outcome gainSliderMoved(double value, const SessionSnapshot* snapshot, Clock::time_point now);
    Outcome gainSliderReleased(const SessionSnapshot* snapshot, Clock::time_point now);

    // --- building blocks ---
    Outcome sendExposure(std::optional<Duration> exposure, bool immediately, const SessionSnapshot* snapshot,
                         Clock::time_point now);
    Outcome sendGain(std::int64_t gain, bool immediately, const SessionSnapshot* snapshot, Clock::time_point now);
    // Records the instant and gives the settings to send unless the snapshot already holds them.
    Outcome apply(const CameraSettings& settings, const SessionSnapshot* snapshot, Clock::time_point now);
    // Copies the shown settings into the view state (not while a slider is dragged).
    void syncFromSnapshot(const SessionSnapshot* snapshot);

    // The automatic settings to send when the user sets one flag: the snapshot's (the defaults
    // without a snapshot) with that flag changed.
    static AutoExposureSettings withExposureAuto(const SessionSnapshot* snapshot, bool on);
    static AutoExposureSettings withGainAuto(const SessionSnapshot* snapshot, bool on);

    // The typed number in the range's unit as an exposure; none when it does not fit in whole
    // microseconds of 64 bits.
    static std::optional<Duration> exposureOfUnits(std::int64_t units, const ExposureRange& range);
};

// The panel's status line under the rows.
struct CameraStatusLine {
    enum class Tone { secondary, orange };
    std::string text;
    Tone tone = Tone::secondary;
    bool operator==(const CameraStatusLine&) const = default;

    // The automatic-exposure line: the recorded-frames notice, a limit the control ran into, the
    // wait for the first measurement, or the measured level; none when there is nothing to say.
    static std::optional<CameraStatusLine> automatic(const SessionSnapshot* snapshot);
    // The warning that the shown exposure is too long for guiding; none otherwise.
    static std::optional<std::string> staleExposure(const SessionSnapshot* snapshot);
};

}  // namespace tessarune
