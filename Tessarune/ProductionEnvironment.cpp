/*
 * Assembles the production environment around one shared system time source and one
 * SessionMachinery, whose executors back the session log, the worker executor and every backend
 * the model makes later.
 */
#include "Tessarune/ProductionEnvironment.hpp"

#include <iostream>

#include "Tessarune/DBusPowerActivity.hpp"
#include "core/SystemTimeSource.hpp"
#include "session/ProductionBackend.hpp"
#include "session/SessionMachinery.hpp"

namespace tessarune {

AppModel::Environment productionEnvironment(CompositeCameraProvider::HardwareFactory makeHardware) {
    // One instance only: makeTimeSource hands the same pointer to every caller.
    std::shared_ptr<TimeSource> time = std::make_shared<SystemTimeSource>();
    SessionMachinery::Options options;
    // Shutdown messages from the machinery go to standard error, one line each, with a fixed
    // prefix.
    options.log = [](const std::string& text) { std::cerr << "Tessarune shutdown: " << text << '\n'; };
    auto machinery = std::make_shared<SessionMachinery>(time, std::move(options));

    // With no factory given, the default hardware provider runs on the session executor and reads
    // the system wall clock.
    if (!makeHardware) makeHardware = zwoHardware(machinery->sessionExecutor(), systemWallClock);

    AppModel::Environment environment;
    environment.makeTimeSource = [time] { return time; };
    environment.openSessionLog =
        AppModel::Environment::sessionLogOn(machinery->sessionExecutor(), machinery->fileExecutor());
    environment.workerExecutor = machinery->workExecutor();
    // Each launch gets fresh ProductionParts with a new power inhibitor, while the machinery and
    // the hardware factory are shared by every backend.
    environment.makeBackend = [machinery, makeHardware = std::move(makeHardware)](SessionLaunch launch) {
        ProductionParts parts;
        parts.makeHardware = makeHardware;
        parts.power = std::make_shared<DBusPowerActivity>();
        return makeProductionBackend(machinery, std::move(launch), std::move(parts));
    };
    return environment;
}

}  // namespace tessarune
