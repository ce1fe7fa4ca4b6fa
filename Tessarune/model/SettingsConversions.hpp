#pragma once

// What the settings window computes from values: the sentences of the problem list, the radius
// hint, the camera-auto texts, the lock, and the conversions between what a row shows and the
// configuration field it edits. No widget here; the settings widgets only arrange these.
//
// Every entry conversion rejects (returns nothing for) a number that is not finite or whose
// converted count leaves a signed 64-bit integer, so no entry reaches an undefined conversion.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Duration.hpp"
#include "core/GuidingConfiguration.hpp"
#include "session/SessionSnapshot.hpp"

namespace tessarune {

// The sentence shown for a validation problem: one fixed sentence per key of a setting the window
// edits (the message itself is not used), the problem's "field: message" for every other key.
std::string problemMessage(const ConfigError& error);

// True while the snapshot's state is calibrating or guiding; false without a snapshot.
bool settingsLocked(const std::optional<SessionSnapshot>& snapshot);

// The footer of the guide-scope section: the focal length and, with a connected camera that
// reports its pixel size, the radius the Moon should have in its frames.
std::string radiusHint(const GuidingConfiguration& draft, const std::optional<SessionSnapshot>& snapshot);

// The three read-only values of the camera-auto section.
struct CameraAutoTexts {
    std::string flags;       // "Off / On"
    std::string limits;      // "100 ms / 300"
    std::string brightness;  // "80 % ± 10 %"
    bool operator==(const CameraAutoTexts&) const = default;
};
CameraAutoTexts cameraAutoTexts(const AutoExposureSettings& settings);

// The automatic-exposure settings shown: the live ones, or the draft's own without a snapshot.
AutoExposureSettings shownAutoExposure(const GuidingConfiguration& draft,
                                       const std::optional<SessionSnapshot>& snapshot);

// The configuration "Save" sends: the draft with the live automatic-exposure settings (the
// draft's own without a snapshot).
GuidingConfiguration configurationToSave(const GuidingConfiguration& draft,
                                         const std::optional<SessionSnapshot>& snapshot);

// --- duration fields ---

// The whole milliseconds shown for a duration (halves away from zero, saturating).
double shownMilliseconds(Duration duration);
// The seconds shown for a duration: its whole milliseconds ÷ 1000.
double shownSeconds(Duration duration);
// An entered number of milliseconds, rounded to whole milliseconds.
std::optional<Duration> durationFromMillisecondsEntry(double milliseconds);
// An entered number of seconds, × 1000 rounded to whole milliseconds.
std::optional<Duration> durationFromSecondsEntry(double seconds);

// --- rows that convert ---

// "Stop holding after": the limit in minutes (unrounded).
double shownMinutes(Duration duration);
// Minutes × 60000 rounded to whole milliseconds.
std::optional<Duration> durationFromMinutesEntry(double minutes);
// "Recalibration warning at": the fraction × 100 rounded.
double shownPercent(double fraction);
// The entered percentage ÷ 100, unrounded.
std::optional<double> fractionFromPercentEntry(double percent);
// "Keep free disk space": bytes ÷ 10^9.
double shownGigabytes(std::int64_t bytes);
// Gigabytes × 10^9 truncated toward zero to whole bytes.
std::optional<std::int64_t> bytesFromGigabytesEntry(double gigabytes);

// --- percent slider ---

// The slider's percentage: fraction × 100 rounded, "%lld %".
std::string percentText(double fraction);

// The positions of a slider over [lower, upper] that moves in steps of 0.05: the multiples of 0.05
// from the one nearest to `lower`, each computed as a whole number of twentieths (so 0.7 is 0.7),
// and clamped to the range.
struct PercentSteps {
    double lower = 0.0;
    double upper = 1.0;

    // Number of positions after the first (the slider's maximum index).
    int lastIndex() const;
    // The value of position `index` (0 … lastIndex()).
    double valueAt(int index) const;
    // The position nearest to `value`, clamped to the positions; 0 for NaN.
    int indexOf(double value) const;
};

}  // namespace tessarune
