#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tessarune {

// What the default storage folder is worked out from; `current()` reads the process environment.
struct StorageEnvironment {
    std::optional<std::string> xdgDataHome;  // $XDG_DATA_HOME
    std::optional<std::string> home;         // $HOME, else the home folder of the user's account
    std::filesystem::path temporaryDirectory;

    static StorageEnvironment current();
};

// Where the system keeps its files: one storage folder per user holding "config.json" and the
// folder "Sessions" with one folder per session.
struct StorageLocations {
    std::filesystem::path baseDirectory;

    StorageLocations() = default;
    explicit StorageLocations(std::filesystem::path base) : baseDirectory(std::move(base)) {}

    std::filesystem::path configFile() const { return baseDirectory / "config.json"; }
    std::filesystem::path sessionsDirectory() const { return baseDirectory / "Sessions"; }

    // "Tessarune" in the user's data folder ($XDG_DATA_HOME, else ~/.local/share), or in the
    // temporary folder when no home can be found. Creates nothing and never fails.
    static StorageLocations defaultLocations();
    static StorageLocations defaultLocations(const StorageEnvironment& environment);

    bool operator==(const StorageLocations&) const = default;
};

}  // namespace tessarune
