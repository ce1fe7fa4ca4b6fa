/*
 * Works out the per-user storage folder from the process environment. StorageEnvironment::current
 * gathers XDG_DATA_HOME, HOME (or, when that is unusable, the account's home from the password
 * database) and the temporary folder, falling back to "/tmp". defaultLocations then takes the
 * first absolute candidate in order and appends "Tessarune".
 */
#include "session_log/StorageLocations.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace tessarune {

namespace {

// Only absolute paths count: a relative one would depend on the working folder at launch.
std::optional<std::filesystem::path> usable(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    std::filesystem::path p(*value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::string> environmentValue(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

std::optional<std::string> accountHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, so 16384 bytes are used; a buffer still too small
    // makes getpwuid_r fail, and no home is returned.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) {
        return std::string(result->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

StorageEnvironment StorageEnvironment::current() {
    StorageEnvironment environment;
    environment.xdgDataHome = environmentValue("XDG_DATA_HOME");
    environment.home = environmentValue("HOME");
    // The account's home is not checked here; defaultLocations checks it again with usable.
    if (!usable(environment.home)) environment.home = accountHome();
    std::error_code error;
    environment.temporaryDirectory = std::filesystem::temp_directory_path(error);
    if (error || environment.temporaryDirectory.empty()) environment.temporaryDirectory = "/tmp";
    return environment;
}

StorageLocations StorageLocations::defaultLocations() { return defaultLocations(StorageEnvironment::current()); }

StorageLocations StorageLocations::defaultLocations(const StorageEnvironment& environment) {
    std::filesystem::path dataFolder;
    // For example, XDG_DATA_HOME "data" (relative) is skipped, and HOME "/home/u" gives
    // "/home/u/.local/share/Tessarune".
    if (auto xdg = usable(environment.xdgDataHome)) {
        dataFolder = *xdg;
    } else if (auto home = usable(environment.home)) {
        dataFolder = *home / ".local" / "share";
    } else {
        dataFolder = environment.temporaryDirectory.empty() ? std::filesystem::path("/tmp")
                                                            : environment.temporaryDirectory;
    }
    return StorageLocations(dataFolder / "Tessarune");
}

}  // namespace tessarune
