/*
 * Builds the coordinator test rig and the helpers that drive it. The constructor wires a scripted
 * camera whose guide-line calls move the rig's simulated Moon, a scripted analyzer that reports
 * each frame's detection at that Moon, an optional session logger whose sink is wrapped so every
 * write is noted in the journal and can be made to fail, and last the coordinator over all of
 * these. The order matters because the coordinator is created from fields set in the steps before
 * it. The helpers push frames and move the manual clock, then read back the log file and the
 * journal.
 */
#include "CoordinatorRig.hpp"

#include <fstream>

namespace tessarune::testing {

CoordinatorRig::CoordinatorRig(Options options) {
    ScriptedCameraSession::Options cameraOptions;
    cameraOptions.descriptor = testCamera("sim", options.withST4);
    camera = std::make_shared<ScriptedCameraSession>(io.get_executor(), clock, cameraOptions, journal);
    provider->add(camera);
    // The lines move the Moon while they are on, and every call lands in the journal.
    camera->driver->script = [this](const ScriptedLineDriver::Call& call) {
        // Calls without a direction are answered but neither journaled nor allowed to move the
        // Moon.
        if (!call.direction) return ScriptedLineDriver::Reply{};
        if (call.kind == ScriptedLineDriver::Kind::activate) {
            journal->push_back("activate " + std::string(letter(*call.direction)));
            // Remembers which line is on and from when, so its release can work out how far the
            // Moon moved.
            lineOn_ = call.direction;
            lineOnSince_ = clock->now();
        } else {
            journal->push_back("release " + std::string(letter(*call.direction)));
            // Only the release of the line that is on moves the Moon, by rate times time on; for
            // example, east held for 0.5 s moves x from 500 to 505. Releasing any other line is
            // only journaled.
            if (lineOn_ == call.direction) {
                const double on = (clock->now() - lineOnSince_).secondsValue();
                const ImageVector rate = rates.at(*call.direction);
                moon = ImagePoint{moon.x + rate.dx * on, moon.y + rate.dy * on};
                lineOn_.reset();
            }
        }
        return ScriptedLineDriver::Reply{};
    };
    // Pixels are ignored and the detection is placed at the current Moon, so a pulse's motion
    // shows up in the next analysed frame.
    analyzer->answer = [this](const Frame& frame, const GuidingConfiguration&, bool) {
        PreviewImage preview;
        preview.frameSequence = frame.sequence();
        return FrameAnalysis{detectedAt(moon, frame.exposureStart().monotonic.seconds, frame.sequence()), preview,
                             std::nullopt};
    };

    if (options.withLogger) {
        SessionLogger::Options logOptions;
        if (options.logFileExecutor) logOptions.fileExecutor = *options.logFileExecutor;
        logOptions.wallClock = manualWallClock(clock);
        // The test's own wrap is innermost, inside the journaling sink, with the failable sink
        // outermost. The failure slot is captured as a shared pointer, so a value set later in the
        // test reaches this sink.
        logOptions.wrapSink = [journal = journal, failure = failLogWrites,
                               wrap = options.wrapSink](std::shared_ptr<LogSink> file) {
            if (wrap) file = wrap(std::move(file));
            return std::make_shared<FailableSink>(std::make_shared<JournalingSink>(std::move(file), journal), failure);
        };
        // The same fixed date is the base that makeFrame adds monotonic seconds to.
        logger = SessionLogger::create(io.get_executor(), StorageLocations(folder.path()), clock, Date{1767225600.0},
                                       logOptions);
    }

    SessionCoordinator::Dependencies deps;
    deps.cameraProvider = provider;
    deps.time = clock;
    deps.wallClock = manualWallClock(clock);
    deps.logger = logger;
    deps.configurationStore = options.store;
    deps.analyzer = analyzer;
    // With no executor given, file work runs on the rig's own context, so polling the rig also
    // runs it.
    deps.fileExecutor = options.fileExecutor ? *options.fileExecutor : asio::any_io_executor(io.get_executor());
    deps.appVersion = "1.2.3";
    deps.sdkVersion = "sdk 9";
    deps.readSdkVersion = options.readSdkVersion;
    deps.osVersionText = "Test OS";
    deps.power = power;
    coordinator = SessionCoordinator::create(io.get_executor(), std::move(deps), options.configuration);
}

CoordinatorRig::~CoordinatorRig() {
    // Let the tasks see their cancellation before the context goes.
    coordinator.reset();
    // Cancelled tasks still need the context to run to their end, so they are polled while io
    // still exists.
    pollUntilIdle(io);
}

Frame CoordinatorRig::makeFrame() {
    const MonotonicTime now = clock->now();
    // The wall date is the fixed base plus the monotonic seconds, so both timestamps move
    // together; a frame taken at 2.5 s has the date base + 2.5.
    auto frame = Frame::make(nextSequence++, Timestamp{now, Date{1767225600.0 + now.seconds}},
                             Duration::milliseconds(10), 0, 1000, 800, pixels_, FrameOrigin::simulated("test"),
                             frameBinning, std::nullopt);
    return *frame;
}

void CoordinatorRig::frame() {
    camera->source->push(makeFrame());
    poll();
}

void CoordinatorRig::live(double seconds) {
    // Rounds to the nearest number of quarter-second steps: 1.0 gives 4 steps and 0.3 gives 1.7,
    // so 1 step.
    const int steps = static_cast<int>(seconds / 0.25 + 0.5);
    for (int i = 0; i < steps; ++i) {
        advance(0.25);
        // A frame comes only when the clock reads an exact multiple of 0.5. Starting from 0,
        // live(1.0) ticks at 0.25, 0.5, 0.75 and 1.0 and pushes frames at 0.5 and 1.0.
        if (std::fmod(clock->now().seconds, 0.5) == 0.0) frame();
    }
}

void CoordinatorRig::reachDetecting() {
    start();
    send(UserIntent::connect("sim"));
    send(UserIntent::startPreview());
    send(UserIntent::enableDetection());
    live(1.0);
}

void CoordinatorRig::reachGuiding() {
    reachDetecting();
    send(UserIntent::setTarget(TargetChoice::currentLunarCenter()));
    send(UserIntent::startCalibration());
    // Allows up to 400 rounds of 0.25 s, which is 100 s of simulated time, for calibration to
    // reach Ready.
    for (int i = 0; i < 400 && !state().is<AppState::Ready>(); ++i) live(0.25);
    if (!state().is<AppState::Ready>()) throw std::runtime_error("calibration did not finish");
    send(UserIntent::startGuiding());
}

std::vector<nlohmann::json> CoordinatorRig::logLines() const {
    std::vector<nlohmann::json> lines;
    // Without a logger there is no file, so the list is empty.
    if (!logger) return lines;
    std::ifstream in(logger->logFile());
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

std::vector<std::string> CoordinatorRig::logTypes() const {
    std::vector<std::string> types;
    for (const auto& line : logLines()) types.push_back(line["type"].get<std::string>());
    return types;
}

std::vector<std::string> CoordinatorRig::journalOf(std::initializer_list<std::string> prefixes) const {
    std::vector<std::string> out;
    for (const auto& entry : *journal) {
        for (const auto& p : prefixes) {
            // rfind at position 0 tests for a prefix; the break keeps an entry that matches two
            // prefixes from being listed twice.
            if (entry.rfind(p, 0) == 0) {
                out.push_back(entry);
                break;
            }
        }
    }
    return out;
}

}  // namespace tessarune::testing
