#pragma once

#include <cstddef>
#include <exception>
#include <string>

#include "core/GuidingConfiguration.hpp"
#include "session_log/StorageLocations.hpp"

namespace tessarune {

// Reads and writes the configuration file "config.json" in the storage folder.
struct ConfigurationStore {
    // The largest configuration file read: the file is a few kilobytes, and a huge one would hold
    // up the launch. A larger file counts as unreadable.
    static constexpr std::size_t maximumFileBytes = 1'000'000;

    StorageLocations locations;

    explicit ConfigurationStore(StorageLocations l) : locations(std::move(l)) {}

    // The configuration to use and at most one warning for the user. A missing file gives the
    // defaults silently (a first launch); a file that exists but cannot be read gives the defaults
    // with the "could not be read" warning, so that the user learns why their settings are gone
    // before the next save replaces them. Never throws.
    LoadedConfiguration load() const;

    // Whether `load` would now give the settings stored in the file: it is a readable regular file
    // of usable settings. A missing, unreadable or unusable file gives the defaults instead. Never
    // throws.
    bool hasUsableFile() const;

    // Validates, creates the storage folder when needed and replaces the file atomically (a reader
    // sees the old file or the whole new one). Throws InvalidConfigurationError with the first broken
    // rule (nothing is touched then), or std::filesystem::filesystem_error.
    void save(const GuidingConfiguration& configuration) const;

    // Why a save failed, in the user's words ("the disk is full", "config.json in the storage
    // folder is a folder"), from what `save` threw.
    static std::string saveFailureText(const std::exception_ptr& error);

    // The file's bytes: pretty-printed JSON with the keys of every object sorted.
    static std::string encode(const GuidingConfiguration& configuration);
};

}  // namespace tessarune
