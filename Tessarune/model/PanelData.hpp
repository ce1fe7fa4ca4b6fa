#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Duration.hpp"
#include "core/Geometry.hpp"
#include "core/GuideDirection.hpp"
#include "session/SessionSnapshot.hpp"

namespace tessarune {

// What the guiding panels show, computed from the latest snapshot (none before the first one).
// Plain values only: the widgets arrange and paint them.

// ---------------------------------------------------------------------------------------------
// Preview

// Maps frame pixels to view points: the frame as large as possible without cropping, centred.
struct PreviewFit {
    double scale = 1.0;    // view points per frame pixel
    double width = 0.0;    // frame width on screen
    double height = 0.0;   // frame height on screen
    double originX = 0.0;  // left edge of the frame in the view
    double originY = 0.0;  // top edge of the frame in the view

    // A frame of `frameWidth` × `frameHeight` pixels (a size of 0 or less counts as 1) in a view
    // of `viewWidth` × `viewHeight` points.
    static PreviewFit make(std::int64_t frameWidth, std::int64_t frameHeight, double viewWidth, double viewHeight);

    // Pixel centres are at whole numbers: the first pixel's centre maps to origin + scale/2.
    double viewX(double imageX) const { return (imageX + 0.5) * scale + originX; }
    double viewY(double imageY) const { return (imageY + 0.5) * scale + originY; }
    ImagePoint toImage(double viewX, double viewY) const {
        return {(viewX - originX) / scale - 0.5, (viewY - originY) / scale - 0.5};
    }

    bool operator==(const PreviewFit&) const = default;
};

// The frame point a click at view point (u, v) picks; none for a frame without width or a click
// outside the frame (the letterbox bars).
std::optional<ImagePoint> previewTapPoint(const PreviewFit& fit, std::int64_t frameWidth, std::int64_t frameHeight,
                                          double u, double v);

enum class PreviewContent { image, waiting, idle };
PreviewContent previewContent(const std::optional<SessionSnapshot>& snapshot, bool hasImage);
inline constexpr std::string_view previewWaitingText = "Waiting for the first frame…";
// "Connect a camera to begin." or "Start the preview to see frames."
std::string_view previewIdleText(const std::optional<SessionSnapshot>& snapshot);
inline constexpr std::string_view changeTargetConfirmation = "Changing the target stops guiding.";
inline constexpr std::string_view changeTargetAction = "Set Target and Stop Guiding";

// The overlay in view points. The disk scales with the image; the target keeps its size.
struct OverlayShapes {
    struct Disk {
        double cx = 0.0;
        double cy = 0.0;
        double radius = 0.0;
        bool accepted = false;  // green when accepted, orange otherwise
        bool operator==(const Disk&) const = default;
    };
    struct Target {
        double x = 0.0;
        double y = 0.0;
        bool operator==(const Target&) const = default;
    };
    struct ErrorLine {  // from the target to the detected centre
        double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
        bool operator==(const ErrorLine&) const = default;
    };
    std::optional<Disk> disk;
    std::optional<Target> target;
    std::optional<ErrorLine> errorLine;
    bool operator==(const OverlayShapes&) const = default;
};
OverlayShapes overlayShapes(const SessionSnapshot& snapshot, const PreviewFit& fit);

// ---------------------------------------------------------------------------------------------
// Main window

// The Sun-safety banner: while the confirmed sky is bright and a camera is connected (the sky
// condition is the last camera's, and without a camera nothing is pointed at it).
bool showsSunSafetyBanner(const std::optional<SessionSnapshot>& snapshot);

// ---------------------------------------------------------------------------------------------
// Status panel

// A countdown: "—" without a duration, else whole minutes and two-digit seconds ("2:05").
std::string minutesSeconds(const std::optional<Duration>& duration);
// Whether position could be held if a cloud came now; none for inactive and coasting.
std::optional<std::string> cloudHoldText(const CoastingStatus::Phase& phase);
// "N 250 ms (guiding, completed)"
std::string pulseText(const PulseRecord& pulse);
// "%+.1f px": the sign is always shown, also for zero.
std::string signedPixels(double value);

inline constexpr std::string_view cloudHoldTooltip =
    "Whether Tessarune could hold the Moon's position if a cloud hid it now.";
inline constexpr std::string_view framesStalledNote = "No frames arriving.";
inline constexpr std::string_view staleDetectionNote = "Stale: no new frames.";

struct StatusTexts {
    struct Indicator {
        bool on = false;
        std::string value;
        bool operator==(const Indicator&) const = default;
    };
    struct Row {
        std::string label;
        std::string value;
        bool operator==(const Row&) const = default;
    };
    enum class Tone { normal, secondary, orange, red };
    struct Note {
        std::string text;
        Tone tone = Tone::normal;
        bool operator==(const Note&) const = default;
    };

    // Connection
    Indicator camera;
    Indicator guideOutput;
    // State: the coasting head replaces the title while the Moon is hidden.
    bool coasting = false;
    std::string title;  // the state's title, or "Coasting"
    std::optional<std::string> coastingExplanation;
    std::vector<Row> stateRows;       // "Hidden for"/"Stops in", or "Cloud hold"
    std::optional<Note> framesNote;   // frames that should arrive have stopped (orange)
    std::optional<Note> stopMessage;  // stopped (orange) or error (red)
    bool showAcknowledge = false;
    // Detection
    std::optional<Indicator> confidence;
    std::vector<Row> detectionRows;  // centre and radius, sky rows
    std::vector<Note> detectionNotes;  // stale, failure, saturation
    bool detectionStale = false;       // the values are the last frame's: shown dimmed
    std::optional<std::string> detectionPlaceholder;
    // Target & error
    std::optional<Row> target;
    std::vector<Row> errorRows;
    // Guide pulses
    std::optional<Row> lastPulse;

    bool operator==(const StatusTexts&) const = default;
};
StatusTexts statusTexts(const std::optional<SessionSnapshot>& snapshot);

// ---------------------------------------------------------------------------------------------
// Tracking-error plot

struct ErrorPlotData {
    struct Point {
        double t = 0.0;  // seconds since the window start
        double x = 0.0;
        double y = 0.0;
        // The samples stopped before this one (guiding stopped, the Moon hidden, no frames): the
        // lines start again here rather than bridge the pause.
        bool afterGap = false;
        bool operator==(const Point&) const = default;
    };
    struct Pulse {
        double t = 0.0;
        GuideDirection direction = GuideDirection::north;
        bool operator==(const Pulse&) const = default;
    };
    std::vector<Point> points;
    std::vector<Pulse> pulses;
    double deadband = 2.0;
    bool operator==(const ErrorPlotData&) const = default;
};
inline constexpr std::size_t errorPlotSampleLimit = 300;
// A pause: samples further apart than this many times their usual (median) spacing.
inline constexpr double errorPlotGapFactor = 3.0;
inline constexpr std::string_view errorPlotEmptyText = "No measurements yet.";
// The last 300 samples, their guiding and coasting pulses and the deadband.
ErrorPlotData prepareErrorPlot(const std::optional<SessionSnapshot>& snapshot);

// ---------------------------------------------------------------------------------------------
// Focus panel

struct FocusPoint {
    double t = 0.0;   // seconds relative to the newest sample (≤ 0)
    double px = 0.0;
    bool operator==(const FocusPoint&) const = default;
};
// The history cut at every sample without a value, so that a gap is never bridged.
std::vector<std::vector<FocusPoint>> focusSegments(const std::vector<FocusSample>& history);

struct FocusTexts {
    bool detectionOff = true;  // only "Detection off" is shown
    bool settling = false;     // "settling…" before the width
    std::string width;         // "12.3 px" or "—"
    std::optional<std::string> unavailableReason;
    bool atBest = false;
    std::optional<std::string> fromBest;  // "+12 %"
    std::string best;                     // "10.9 px" or "—"
    bool saturated = false;
    bool canResetBest = false;
    bool operator==(const FocusTexts&) const = default;
};
inline constexpr std::string_view focusSaturatedText = "Saturated: the value reads too sharp; reduce exposure.";
FocusTexts focusTexts(const std::optional<SessionSnapshot>& snapshot);

// ---------------------------------------------------------------------------------------------
// Calibration panel

struct CalibrationTexts {
    enum class Status { valid, invalid, notCalibrated };
    Status status = Status::notCalibrated;
    std::optional<std::string> age;        // "Age 2 min"
    std::optional<std::string> axes;       // "Axes 90° apart"
    std::vector<std::string> rates;        // "N: 5.0 px/s at 53°", in N, S, E, W order
    std::optional<std::string> invalidation;
    std::optional<std::string> progress;   // "Pulsing — line E, step 1", only while calibrating
    std::optional<std::string> legDisplacement;
    bool operator==(const CalibrationTexts&) const = default;
};
CalibrationTexts calibrationTexts(const std::optional<SessionSnapshot>& snapshot);

// ---------------------------------------------------------------------------------------------
// Messages and the stop button

struct MessageRow {
    enum class Kind { startupWarning, info, warning, error };
    Kind kind = Kind::startupWarning;
    std::string text;
    std::optional<std::uint64_t> id;  // the message's id; none for a start-up warning
    std::optional<Date> date;
    bool operator==(const MessageRow&) const = default;
};
// The start-up warnings in their order, then the session's messages newest first.
std::vector<MessageRow> messageRows(const std::vector<std::string>& startupWarnings,
                                    const std::optional<SessionSnapshot>& snapshot);

inline constexpr std::string_view stopButtonTooltip = "Stop guiding or calibration now (Ctrl+. or Esc).";

}  // namespace tessarune
