/*
 * Builds and drives one opened ZWO camera. create reads the control limits on the camera's queue,
 * builds the session around them, then applies the initial settings, so a session is handed out
 * only after the camera accepted exposure, gain and capture format. The capture state made here is
 * shared with the frame source: apply validates and sends exposure and gain itself, then leaves
 * the format and the storing of settings to the frame source. close passes the guide output, frame
 * source, device close and event stream together to closeSessionParts. describe and
 * unusableSensorProblem turn a property record into a descriptor or a reason its sensor gives no
 * frame.
 */
#include "zwo/ZWOCameraSession.hpp"

#include <limits>

#include "zwo/AcquisitionLoop.hpp"
#include "zwo/ZWOError.hpp"
#include "zwo/ZWOGuideLineDriver.hpp"

namespace tessarune {

CameraDescriptor describe(const AsiCameraInfo& info) {
    // The id is the library's camera id in decimal, the form parseCameraID reads back when the
    // camera is opened.
    return CameraDescriptor{std::to_string(info.cameraID()),
                            info.name(),
                            info.maxWidth(),
                            info.maxHeight(),
                            info.pixelSize(),
                            info.hasST4(),
                            false};
}

std::optional<std::string> unusableSensorProblem(const AsiCameraInfo& info) {
    // Binning 1 is the whole sensor, so this tests the largest frame the camera can give; the
    // message quotes the record's raw size, not the computed format.
    const CaptureFormat format = CaptureFormat::of(info.maxWidth(), info.maxHeight(), 1);
    if (isFrameSizeWithinBound(format.width, format.height)) return std::nullopt;
    return "the camera reported an unusable sensor size of " + std::to_string(info.maxWidth()) + " × " +
           std::to_string(info.maxHeight()) + " pixels";
}

CameraSettings ZWOCameraSession::initialSettings(const CameraLimits& limits) {
    // A lower bound below 1 starts at gain 0: a bound of -5 or 0 gives 0, a bound of 20 gives 20.
    const std::int64_t gain = limits.gain.lowerBound < 1 ? 0 : limits.gain.lowerBound;
    return CameraSettings{Duration::milliseconds(5), gain, BitDepth::eight, 1, std::nullopt};
}

asio::awaitable<CameraLimits> ZWOCameraSession::readLimits(std::shared_ptr<ZWODevice> device) {
    // Runs on the camera's queue with the library and the camera id that the device passes in.
    auto work = [](AsiSdk& sdk, std::int32_t id) {
        std::int32_t count = 0;
        const std::int32_t rc = sdk.numberOfControls(id, count);
        if (rc != asi::success) throw ZWOError(rc, "ASIGetNumOfControls");
        // These defaults stay for any control the camera does not report; a gain control of 0…450
        // narrows gain to 0…450.
        CameraLimits limits{{Duration::microseconds(32), Duration::seconds(10)}, {0, 600}};
        for (std::int32_t index = 0; index < count; ++index) {
            AsiControlCaps caps;
            // A control whose capabilities cannot be read is skipped rather than failing the whole
            // read.
            if (sdk.controlCaps(id, index, caps) != asi::success) continue;
            const std::int64_t low = caps.minValue();
            const std::int64_t high = caps.maxValue();
            if (high < low) continue;
            if (caps.controlType() == asi::controlGain) {
                limits.gain = {low, high};
            } else if (caps.controlType() == asi::controlExposure) {
                limits.exposure = {Duration::microseconds(low), Duration::microseconds(high)};
            }
        }
        return limits;
    };
    // A ZWOError thrown inside the work comes back out of this await.
    co_return co_await device->call(std::move(work));
}

ZWOCameraSession::ZWOCameraSession(std::shared_ptr<ZWODevice> device, CameraLimits limits, Context context)
    : device_(std::move(device)),
      descriptor_(describe(device_->info())),
      limits_(limits),
      capture_(std::make_shared<ZWOCaptureState>(initialSettings(limits_))),
      events_(),
      source_(std::make_shared<ZWOFrameSource>(device_, context.time, context.wallClock, capture_, events_,
                                               context.configuration.cameraErrorTolerance, context.frameCounter)) {
    // Without an ST-4 port output_ stays null, so guideOutput and safeGuideOutput return null.
    if (device_->info().hasST4()) {
        output_ = SafeGuideOutput::create(context.executor, std::make_shared<ZWOGuideLineDriver>(device_),
                                          context.time, context.configuration.maxPulseDuration,
                                          context.configuration.watchdogMargin);
    }
}

asio::awaitable<std::shared_ptr<ZWOCameraSession>> ZWOCameraSession::create(std::shared_ptr<ZWODevice> device,
                                                                            Context context) {
    const CameraLimits limits = co_await readLimits(device);
    // Built with new because the constructor is private; make_shared could not reach it.
    std::shared_ptr<ZWOCameraSession> session(new ZWOCameraSession(device, limits, std::move(context)));
    // If this throws, the session is dropped but the camera stays open; the caller closes it.
    co_await session->apply(initialSettings(limits));
    co_return session;
}

asio::awaitable<void> ZWOCameraSession::apply(CameraSettings settings) {
    if (auto problem = limits_.validate(settings)) throw CameraError::settingOutOfRange(*problem);
    const std::string unsupportedBinning = "Binning " + std::to_string(settings.binning) + " is not supported.";
    if (settings.binning < 1) throw CameraError::settingOutOfRange(unsupportedBinning);
    // Example: a 4144 × 2822 sensor at binning 2 gives 2072 × 1411.
    const std::int64_t binnedWidth = descriptor_.sensorWidth / settings.binning;
    const std::int64_t binnedHeight = descriptor_.sensorHeight / settings.binning;
    constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    const CaptureFormat format = CaptureFormat::of(descriptor_.sensorWidth, descriptor_.sensorHeight, settings.binning);
    // These checks keep the int32 casts passed to applyFormat below in range.
    if (binnedWidth > int32Max || binnedHeight > int32Max || format.width < 1 || format.height < 1 ||
        settings.binning > int32Max) {
        throw CameraError::settingOutOfRange(unsupportedBinning);
    }

    // Whole microseconds, truncated toward zero.
    const std::int64_t exposureMicros =
        static_cast<std::int64_t>(settings.exposure.attosecondCount() / 1'000'000'000'000LL);
    // An attosecond count divided by 10^12 gives microseconds: 5 ms becomes 5000, 1.5 µs becomes
    // 1.
    const std::int64_t gain = settings.gain;
    auto controls = [exposureMicros, gain](AsiSdk& sdk, std::int32_t id) {
        std::int32_t rc = sdk.setControlValue(id, asi::controlExposure, exposureMicros, 0);
        if (rc != asi::success) throw ZWOError(rc, "ASISetControlValue(exposure)");
        rc = sdk.setControlValue(id, asi::controlGain, gain, 0);
        if (rc != asi::success) throw ZWOError(rc, "ASISetControlValue(gain)");
    };
    // Exposure goes out before gain; when gain is refused, the camera keeps the new exposure while
    // the stored settings stay unchanged.
    co_await device_->call(std::move(controls));

    // The frame source reports the library's result code instead of throwing, so the refusal is
    // turned into a ZWOError here.
    const std::int32_t rc = co_await source_->applyFormat(settings, static_cast<std::int32_t>(format.width),
                                                          static_cast<std::int32_t>(format.height));
    if (rc != asi::success) throw ZWOError(rc, "ASISetROIFormat");
}

// A copy of the settings last stored in the shared capture state.
asio::awaitable<CameraSettings> ZWOCameraSession::currentSettings() { co_return capture_->settings(); }

namespace {
// Holds the device until its close has ended.
asio::awaitable<void> closeDevice(std::shared_ptr<ZWODevice> device) { co_await device->close(); }
}  // namespace

asio::awaitable<void> ZWOCameraSession::close() {
    // closeDevice is handed over as an asio awaitable not yet started, so the device close runs
    // only when closeSessionParts awaits it.
    co_await closeSessionParts(output_, source_, closeDevice(device_), events_);
}

}  // namespace tessarune
