// Why a calibration or guiding cannot start now, and why each control is disabled. The block
// reasons end in the Sun-safety acknowledgement on purpose: the reminder is named only when it is
// the last thing in the way.

#include "calibration/CalibrationValidityMonitor.hpp"
#include "session/SessionEngine.hpp"

namespace tessarune {

namespace {
using S = AppState;

bool isStoppedDetectingOrReady(const AppState& s) { return s.is<S::Stopped>() || s.is<S::Detecting>() || s.is<S::Ready>(); }
}  // namespace

// True only for a detection accepted at the configured confidence whose frame is no older than the
// staleness threshold on the monotonic clock. For example, with a two-second threshold, a frame
// taken three seconds before `now` gives false.
bool SessionEngine::isMoonCurrentlyDetected(const Timestamp& now) const {
    return lastDetection_ && lastDetection_->isAccepted(configuration_.confidenceThreshold) &&
           now.monotonic - lastDetection_->frameTime.monotonic <= configuration_.stalenessThreshold;
}

// Checks run in order and the first failing one is the reason. So a wrong state hides every later
// reason, and the Sun-safety acknowledgement is named only when all else passes.
std::optional<std::string> SessionEngine::calibrateBlockReason(const Timestamp& now) const {
    if (!isStoppedDetectingOrReady(state_)) {
        return "turn on detection first (state: " + std::string(title(state_)) + ").";
    }
    if (!guideOutputConnected_) return "the guide output (ST-4) is not connected.";
    if (!isMoonCurrentlyDetected(now)) return "the Moon is not currently detected.";
    if (pulseInFlight_) return "a pulse is in progress.";
    if (isBright(skyCondition_) && !sunSafetyAcknowledged_) return "acknowledge the Sun-safety reminder first (bright sky).";
    return std::nullopt;
}

// Unlike `calibrateBlockReason`, the camera, target and calibration are checked before the state.
// A stored invalidation is reported before a fresh evaluation against the current geometry.
std::optional<std::string> SessionEngine::startGuidingBlockReason(const Timestamp& now) const {
    if (!camera_) return "no camera is connected.";
    if (!guideOutputConnected_) return "the guide output (ST-4) is not connected.";
    if (!target_) return "no guiding target is set.";
    if (!calibration_) return "calibrate first.";
    if (const auto invalid = calibration_->status.invalidation()) return message(*invalid);
    // The stored calibration is left as it is: this only asks whether it would still hold.
    if (const auto invalid = CalibrationValidityMonitor::evaluate(*calibration_, calibrationGeometry(), nullptr)) {
        return message(*invalid);
    }
    if (!isMoonCurrentlyDetected(now)) return "the Moon is not currently detected.";
    // Guiding starts only from Stopped or Ready, a narrower set than calibration's, which also
    // accepts Detecting.
    if (!(state_.is<S::Stopped>() || state_.is<S::Ready>())) {
        return "not ready (state: " + std::string(title(state_)) + ").";
    }
    if (pulseInFlight_) return "a pulse is in progress.";
    if (isBright(skyCondition_) && !sunSafetyAcknowledged_) return "acknowledge the Sun-safety reminder first (bright sky).";
    return std::nullopt;
}

// Builds a map with an entry only for each disabled control; a control absent from the map is
// enabled. Each entry is decided on its own from the current state and flags.
std::map<ControlKind, std::string> SessionEngine::disabledReasons(const Timestamp& now) const {
    std::map<ControlKind, std::string> reasons;
    const AppState& s = state_;
    // Guiding or calibrating turns disconnect off and stopGuiding on.
    const bool busy = s.is<S::Guiding>() || s.is<S::Calibrating>();

    if (!s.is<S::Disconnected>()) reasons[ControlKind::connect] = "A camera is already connected.";

    // Disconnected wins over busy here, though the two states cannot both hold.
    if (s.is<S::Disconnected>()) {
        reasons[ControlKind::disconnect] = "No camera connected.";
    } else if (busy) {
        reasons[ControlKind::disconnect] = "Stop guiding or calibration first.";
    }

    if (!s.is<S::Connected>()) reasons[ControlKind::startPreview] = "Connect a camera first.";

    if (!(s.is<S::Stopped>() || s.is<S::Previewing>() || s.is<S::Detecting>() || s.is<S::Ready>())) {
        reasons[ControlKind::stopPreview] = "Preview is not running, or guiding/calibration is active.";
    }

    if (!s.is<S::Previewing>()) reasons[ControlKind::enableDetection] = "Start the preview first.";

    if (!isStoppedDetectingOrReady(s)) {
        reasons[ControlKind::disableDetection] = "Detection is not running, or guiding/calibration is active.";
    }

    // Unlike the block reasons, the age of the detection is not tested here.
    const bool moonDetected = lastDetection_ && lastDetection_->isAccepted(configuration_.confidenceThreshold);
    // Both an allowed state and an accepted detection are needed; either one failing gives the
    // same message.
    if (!(isStoppedDetectingOrReady(s) || s.is<S::Guiding>()) || !moonDetected) {
        reasons[ControlKind::setTargetCurrent] = "The Moon must be detected (and not calibrating).";
    }

    // Frame info is also required, so even in an allowed state this stays disabled until a frame
    // has been described.
    if (!(isStoppedDetectingOrReady(s) || s.is<S::Previewing>() || s.is<S::Guiding>()) || !frameInfo_) {
        reasons[ControlKind::setTargetImageCenter] = "Start the preview first.";
    }

    if (!target_) reasons[ControlKind::resetTarget] = "No target is set.";

    // The block reasons are reused with a prefix, so the button text and the refusal give the same
    // cause.
    if (const auto r = calibrateBlockReason(now)) reasons[ControlKind::calibrate] = "Calibrate: " + *r;
    if (const auto r = startGuidingBlockReason(now)) reasons[ControlKind::startGuiding] = "Start Guiding: " + *r;

    if (!busy) reasons[ControlKind::stopGuiding] = "Guiding and calibration are not active.";

    // Without a guide output this reason wins over the state and pulse checks.
    if (!guideOutputConnected_) {
        reasons[ControlKind::manualPulse] = "Guide output not connected.";
    } else if (!(isStoppedDetectingOrReady(s) || s.is<S::Connected>() || s.is<S::Previewing>()) || pulseInFlight_) {
        reasons[ControlKind::manualPulse] =
            "Not available while " + lowercasedTitle(s) + " or while a pulse is running.";
    }

    if (!hasValidCalibration()) reasons[ControlKind::markOpticsMoved] = "No valid calibration.";

    // Acknowledge is enabled only in Error or Stopped.
    if (!(s.is<S::Error>() || s.is<S::Stopped>())) reasons[ControlKind::acknowledge] = "Nothing to acknowledge.";

    // Enabled exactly when the sky is bright and no acknowledgement has been given, the same
    // condition that blocks calibrate and startGuiding.
    if (!isBright(skyCondition_) || sunSafetyAcknowledged_) {
        reasons[ControlKind::acknowledgeSunSafety] = "No Sun-safety acknowledgment is needed.";
    }
    return reasons;
}

}  // namespace tessarune
