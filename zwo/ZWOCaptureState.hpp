#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/CameraSettings.hpp"

namespace tessarune {

// The settings last applied to a camera and whether its capture format has been sent, shared by
// the session, the frame source and the acquisition thread (which reads the settings for every
// frame). Every access holds the lock for a copy only.
//
// It also marks a change of the capture format in progress (capture stopped, the format sent, the
// settings stored, capture started again). Frame reads fail meanwhile through no fault of the
// camera: capture is stopped, or the buffer made for the old format no longer fits. The acquisition
// thread starts no read during a change and does not count a failed read that a change met, so
// that a change on a slow or busy machine is never taken for a camera that is failing.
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

    void beginFormatChange() {
        std::lock_guard lock(mutex_);
        changing_ = true;
        ++changes_;
    }
    void endFormatChange() {
        {
            std::lock_guard lock(mutex_);
            changing_ = false;
        }
        steady_.notify_all();
    }
    // The number of format changes begun so far.
    std::uint64_t formatChanges() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    // Returns once no format change is in progress, or `running` is false (looked at every few
    // milliseconds), with the number of changes begun so far.
    std::uint64_t awaitSteadyFormat(const std::atomic<bool>& running) const {
        std::unique_lock lock(mutex_);
        while (changing_ && running.load()) steady_.wait_for(lock, std::chrono::milliseconds(20));
        return changes_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable steady_;
    CameraSettings settings_;
    bool formatApplied_ = false;
    bool changing_ = false;
    std::uint64_t changes_ = 0;
};

}  // namespace tessarune
