#pragma once

#include <mutex>

#include "core/CameraSettings.hpp"

namespace tessarune {

// The settings last applied to a camera and whether its capture format has been sent, shared by
// the session, the frame source and the acquisition thread (which reads the settings for every
// frame). Every access holds the lock for a copy only.
class ZWOCaptureState {
public:
    explicit ZWOCaptureState(CameraSettings initial) : settings_(std::move(initial)) {}

    CameraSettings settings() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    bool formatApplied() const {
        std::lock_guard lock(mutex_);
        return formatApplied_;
    }
    void store(CameraSettings settings, bool formatApplied) {
        std::lock_guard lock(mutex_);
        settings_ = std::move(settings);
        formatApplied_ = formatApplied;
    }

private:
    mutable std::mutex mutex_;
    CameraSettings settings_;
    bool formatApplied_ = false;
};

}  // namespace tessarune
