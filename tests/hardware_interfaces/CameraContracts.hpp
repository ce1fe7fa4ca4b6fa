#pragma once

// The contracts of the camera interfaces, run against every camera: CameraProvider, CameraSession
// and FrameSource. Whatever the coordinator relies on of a camera is asked here of each one, so
// that any camera can stand in for another.
//
// A camera rig (see ContractSupport.hpp) also has
//     std::shared_ptr<CameraProvider> provider;  lists and opens the rig's camera
//     std::string cameraID;                      the id under which `provider` opens it
//     std::vector<std::string> absentIDs() const;  ids that no camera of the provider has
//     void produceFrames(CameraSession&, int count);
//         lets `count` frames arrive at the session's running frame source, numbered on from the
//         last one (every camera numbers its frames one by one)
//     void passTime(Duration span);               lets time pass on the clock, running what falls due
//     void breakParts(CameraSession&);            makes the parts that close stops fail where the
//                                                 camera can (the lines' release, the frames' stop)
//
// Instantiate in the implementation's test folder:
//     namespace tessarune::contracts {
//     using Rigs = ::testing::Types<MyRig>;
//     INSTANTIATE_TYPED_TEST_SUITE_P(My, CameraProviderContract, Rigs);  // and the other two
//     }

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/Frame.hpp"
#include "core/GuidePulse.hpp"
#include "hardware_interfaces/CameraError.hpp"
#include "hardware_interfaces/CameraProvider.hpp"
#include "hardware_interfaces/CameraSession.hpp"
#include "hardware_interfaces/SafeGuideOutput.hpp"
#include "tests/hardware_interfaces/ContractSupport.hpp"

namespace tessarune::contracts {

// The CameraError an operation threw, if it was one.
inline std::optional<CameraError> cameraErrorOf(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const CameraError& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

// A rig, the sessions the test opened (closed at the end) and the consumers it started (stopped
// at the end).
template <class Rig>
class CameraContract : public ::testing::Test {
protected:
    ~CameraContract() override {
        for (const auto& session : sessions_) complete(rig, session->close());
        consumers_.request_stop();
        EXPECT_TRUE(rig.runUntil([&] {
            return std::all_of(ended_.begin(), ended_.end(), [](const auto& ended) { return ended(); });
        })) << "a consumer did not end";
    }

    std::shared_ptr<CameraSession> open() {
        auto opened = complete(rig, rig.provider->openCamera(rig.cameraID));
        if (opened->error) ADD_FAILURE() << "the camera did not open: " << opened->errorText();
        if (!opened->value || !*opened->value) return nullptr;
        sessions_.push_back(*opened->value);
        return *opened->value;
    }

    template <class T, class Stream>
    std::shared_ptr<Watch<T>> watchStream(Stream stream) {
        auto watched = watch<T>(rig.io, std::move(stream), consumers_.get_token());
        ended_.push_back([watched] { return watched->ended(); });
        return watched;
    }

    // Starts the source and returns its stream.
    NewestOnlyStream<Frame> start(FrameSource& source) {
        auto started = complete(rig, source.start());
        if (started->error) ADD_FAILURE() << "the frames did not start: " << started->errorText();
        return started->value ? *started->value : NewestOnlyStream<Frame>{};
    }

    // The next frame of the stream (or its end), which must be there already.
    std::shared_ptr<Outcome<std::optional<Frame>>> take(const NewestOnlyStream<Frame>& frames) {
        return complete(rig, frames.next(consumers_.get_token()));
    }

    Rig rig;

private:
    std::stop_source consumers_;
    std::vector<std::shared_ptr<CameraSession>> sessions_;
    std::vector<std::function<bool()>> ended_;
};

// ---- CameraProvider

template <class Rig>
class CameraProviderContract : public CameraContract<Rig> {};
TYPED_TEST_SUITE_P(CameraProviderContract);

TYPED_TEST_P(CameraProviderContract, EveryListedCameraOpensAsListed) {
    auto listed = complete(this->rig, this->rig.provider->availableCameras());
    ASSERT_FALSE(listed->error) << listed->errorText();
    const std::vector<CameraDescriptor> cameras = listed->get();
    ASSERT_FALSE(cameras.empty());
    for (const CameraDescriptor& camera : cameras) {
        SCOPED_TRACE(camera.id);
        auto opened = complete(this->rig, this->rig.provider->openCamera(camera.id));
        ASSERT_FALSE(opened->error) << opened->errorText();
        auto session = opened->get();
        ASSERT_NE(session, nullptr);
        const CameraDescriptor descriptor = session->descriptor();
        EXPECT_EQ(descriptor.id, camera.id);
        EXPECT_EQ(descriptor.model, camera.model);
        EXPECT_EQ(descriptor.hasST4, camera.hasST4);
        EXPECT_EQ(descriptor.isSimulated, camera.isSimulated);
        auto closed = complete(this->rig, session->close());
        EXPECT_FALSE(closed->error) << closed->errorText();
    }
}

TYPED_TEST_P(CameraProviderContract, AnIdNoCameraHasIsNotFound) {
    for (const std::string& id : this->rig.absentIDs()) {
        SCOPED_TRACE(id);
        auto opened = complete(this->rig, this->rig.provider->openCamera(id));
        EXPECT_EQ(cameraErrorOf(opened->error), CameraError::notFound()) << opened->errorText();
    }
}

REGISTER_TYPED_TEST_SUITE_P(CameraProviderContract, EveryListedCameraOpensAsListed, AnIdNoCameraHasIsNotFound);

// ---- CameraSession

template <class Rig>
class CameraSessionContract : public CameraContract<Rig> {};
TYPED_TEST_SUITE_P(CameraSessionContract);

TYPED_TEST_P(CameraSessionContract, FrameSourceEventsAndGuideOutputAreSingleObjects) {
    auto session = this->open();
    ASSERT_NE(session, nullptr);
    EXPECT_NE(session->makeFrameSource(), nullptr);
    EXPECT_EQ(session->makeFrameSource(), session->makeFrameSource());
    EXPECT_TRUE(session->connectionEvents() == session->connectionEvents());
    EXPECT_EQ(session->guideOutput(), session->guideOutput());
    EXPECT_EQ(session->guideOutput() != nullptr, session->descriptor().hasST4);
    EXPECT_EQ(session->descriptor(), session->descriptor());
    EXPECT_EQ(session->limits(), session->limits());
}

// Outside the limits: CameraError::settingOutOfRange with the text of CameraLimits::validate (any
// detail for a session that cannot change settings), and the settings stay as they were.
TYPED_TEST_P(CameraSessionContract, SettingsOutsideTheLimitsAreRefusedAndChangeNothing) {
    auto session = this->open();
    ASSERT_NE(session, nullptr);
    const CameraLimits limits = session->limits();
    const CameraSettings before = complete(this->rig, session->currentSettings())->get();
    auto with = [&](std::optional<Duration> exposure, std::optional<std::int64_t> gain) {
        CameraSettings s = before;
        s.exposure = exposure.value_or(limits.exposure.lowerBound);
        s.gain = gain.value_or(limits.gain.lowerBound);
        return s;
    };
    const Duration step = Duration::microseconds(1);
    const std::vector<std::pair<std::string, CameraSettings>> cases{
        {"gain above", with(std::nullopt, limits.gain.upperBound + 1)},
        {"gain below", with(std::nullopt, limits.gain.lowerBound - 1)},
        {"exposure above", with(limits.exposure.upperBound + step, std::nullopt)},
        {"exposure below", with(limits.exposure.lowerBound - step, std::nullopt)},
        {"both outside", with(limits.exposure.upperBound + step, limits.gain.upperBound + 1)},
    };
    for (const auto& [name, settings] : cases) {
        SCOPED_TRACE(name);
        auto applied = complete(this->rig, session->apply(settings));
        const std::optional<CameraError> error = cameraErrorOf(applied->error);
        ASSERT_TRUE(error && error->is<CameraError::SettingOutOfRange>()) << applied->errorText();
        if (session->supportsSettings()) {
            const std::optional<std::string> problem = limits.validate(settings);
            ASSERT_TRUE(problem);
            EXPECT_EQ(*error, CameraError::settingOutOfRange(*problem));
        }
        EXPECT_EQ(complete(this->rig, session->currentSettings())->get(), before);
    }
}

// At the bounds: the settings in force where the camera accepts settings, refused (and unchanged)
// where it does not.
TYPED_TEST_P(CameraSessionContract, SettingsAtTheBoundsAreInForceWhereSettingsCanChange) {
    auto session = this->open();
    ASSERT_NE(session, nullptr);
    const CameraLimits limits = session->limits();
    const CameraSettings before = complete(this->rig, session->currentSettings())->get();
    for (bool upper : {true, false}) {
        SCOPED_TRACE(upper ? "upper bounds" : "lower bounds");
        CameraSettings wanted = before;
        wanted.exposure = upper ? limits.exposure.upperBound : limits.exposure.lowerBound;
        wanted.gain = upper ? limits.gain.upperBound : limits.gain.lowerBound;
        auto applied = complete(this->rig, session->apply(wanted));
        const CameraSettings now = complete(this->rig, session->currentSettings())->get();
        if (session->supportsSettings()) {
            EXPECT_FALSE(applied->error) << applied->errorText();
            EXPECT_EQ(now, wanted);
        } else {
            const std::optional<CameraError> error = cameraErrorOf(applied->error);
            EXPECT_TRUE(error && error->is<CameraError::SettingOutOfRange>()) << applied->errorText();
            EXPECT_EQ(now, before);
        }
    }
}

// Close, with frames running and a pulse holding its line: the pulse ends aborted (the lines were
// released), the frame stream and the event stream end normally, and neither this close nor a
// second one throws.
TYPED_TEST_P(CameraSessionContract, CloseReleasesTheLinesStopsTheFramesAndEndsTheEvents) {
    auto session = this->open();
    ASSERT_NE(session, nullptr);
    auto events = this->template watchStream<ConnectionEvent>(session->connectionEvents());
    auto frames = this->template watchStream<Frame>(this->start(*session->makeFrameSource()));

    std::shared_ptr<Outcome<PulseOutcome>> pulse;
    std::shared_ptr<SafeGuideOutput> output = std::dynamic_pointer_cast<SafeGuideOutput>(session->guideOutput());
    std::uint64_t releasesBefore = 0;
    if (session->guideOutput()) {
        ASSERT_NE(output, nullptr) << "a guide output is a SafeGuideOutput";
        releasesBefore = complete(this->rig, output->releaseGeneration())->get();
        const std::size_t sleepers = this->rig.clock->sleeperCount();
        auto planned = GuidePulse::make(1, GuideDirection::east, Duration::seconds(1), PulseOrigin::manualTest,
                                        Duration::milliseconds(1500));
        ASSERT_TRUE(planned);
        pulse = captureOperation(this->rig.io, session->guideOutput()->pulse(*planned, std::stop_token{}));
        // The line is on once the pulse waits out its length beside its watchdog.
        ASSERT_TRUE(this->rig.runUntil([&] { return this->rig.clock->sleeperCount() >= sleepers + 2; }));
    }

    auto closed = complete(this->rig, session->close());
    EXPECT_FALSE(closed->error) << closed->errorText();
    EXPECT_TRUE(session->connectionEvents().isFinished());
    ASSERT_TRUE(this->rig.runUntil([&] { return frames->ended() && events->ended(); }));
    EXPECT_EQ(frames->ending, "finished");
    EXPECT_EQ(events->ending, "finished");
    EXPECT_TRUE(events->values.empty());

    if (pulse) {
        EXPECT_EQ(complete(this->rig, output->releaseGeneration())->get(), releasesBefore + 1);
        this->rig.passTime(Duration::seconds(2));
        ASSERT_TRUE(this->rig.runUntil([&] { return pulse->done; }));
        const PulseOutcome outcome = pulse->get();
        EXPECT_TRUE(outcome.template is<PulseOutcome::Aborted>()) << kind(outcome);
    }

    auto again = complete(this->rig, session->close());
    EXPECT_FALSE(again->error) << again->errorText();
}

TYPED_TEST_P(CameraSessionContract, CloseNeverThrowsEvenWhenItsPartsFail) {
    auto session = this->open();
    ASSERT_NE(session, nullptr);
    auto frames = this->template watchStream<Frame>(this->start(*session->makeFrameSource()));
    this->rig.breakParts(*session);
    auto closed = complete(this->rig, session->close());
    EXPECT_FALSE(closed->error) << closed->errorText();
    EXPECT_TRUE(session->connectionEvents().isFinished());
    ASSERT_TRUE(this->rig.runUntil([&] { return frames->ended(); }));
    EXPECT_EQ(frames->ending, "finished");
}

REGISTER_TYPED_TEST_SUITE_P(CameraSessionContract, FrameSourceEventsAndGuideOutputAreSingleObjects,
                            SettingsOutsideTheLimitsAreRefusedAndChangeNothing,
                            SettingsAtTheBoundsAreInForceWhereSettingsCanChange,
                            CloseReleasesTheLinesStopsTheFramesAndEndsTheEvents, CloseNeverThrowsEvenWhenItsPartsFail);

// ---- FrameSource (each camera's, through its session)

template <class Rig>
class FrameSourceContract : public CameraContract<Rig> {
protected:
    void SetUp() override {
        session = this->open();
        ASSERT_NE(session, nullptr);
        source = session->makeFrameSource();
    }
    std::shared_ptr<CameraSession> session;
    std::shared_ptr<FrameSource> source;
};
TYPED_TEST_SUITE_P(FrameSourceContract);

// A frame that arrives while an older one still waits replaces it: the consumer always gets the
// newest frame next.
TYPED_TEST_P(FrameSourceContract, OnlyTheNewestUntakenFrameIsDelivered) {
    auto frames = this->start(*this->source);
    this->rig.produceFrames(*this->session, 1);
    std::optional<Frame> first = this->take(frames)->get();
    ASSERT_TRUE(first);

    this->rig.produceFrames(*this->session, 2);
    std::optional<Frame> newest = this->take(frames)->get();
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->sequence(), first->sequence() + 2) << "the older of the two was replaced";

    auto stopped = complete(this->rig, this->source->stop());
    EXPECT_FALSE(stopped->error) << stopped->errorText();
    auto end = this->take(frames);
    EXPECT_FALSE(end->error) << end->errorText();
    EXPECT_EQ(end->get(), std::nullopt) << "nothing was left behind the newest frame";
}

// A start while running ends the running stream normally and delivers on the new one.
TYPED_TEST_P(FrameSourceContract, ASecondStartFinishesTheFirstStream) {
    auto first = this->template watchStream<Frame>(this->start(*this->source));
    this->rig.produceFrames(*this->session, 1);
    auto second = this->start(*this->source);
    ASSERT_TRUE(this->rig.runUntil([&] { return first->ended(); }));
    EXPECT_EQ(first->ending, "finished");

    this->rig.produceFrames(*this->session, 1);
    std::optional<Frame> frame = this->take(second)->get();
    EXPECT_TRUE(frame);
}

// Stopping a source that does not run does nothing; a stop ends the stream normally, and the
// source starts again afterwards.
TYPED_TEST_P(FrameSourceContract, StopEndsTheStreamAndDoesNothingWhenIdle) {
    for (int i = 0; i < 2; ++i) {
        auto idle = complete(this->rig, this->source->stop());
        EXPECT_FALSE(idle->error) << idle->errorText();
    }
    auto frames = this->template watchStream<Frame>(this->start(*this->source));
    this->rig.produceFrames(*this->session, 1);
    auto stopped = complete(this->rig, this->source->stop());
    EXPECT_FALSE(stopped->error) << stopped->errorText();
    ASSERT_TRUE(this->rig.runUntil([&] { return frames->ended(); }));
    EXPECT_EQ(frames->ending, "finished");
    auto again = complete(this->rig, this->source->stop());
    EXPECT_FALSE(again->error) << again->errorText();

    auto restarted = this->start(*this->source);
    this->rig.produceFrames(*this->session, 1);
    std::optional<Frame> frame = this->take(restarted)->get();
    EXPECT_TRUE(frame);
}

REGISTER_TYPED_TEST_SUITE_P(FrameSourceContract, OnlyTheNewestUntakenFrameIsDelivered,
                            ASecondStartFinishesTheFirstStream, StopEndsTheStreamAndDoesNothingWhenIdle);

}  // namespace tessarune::contracts
