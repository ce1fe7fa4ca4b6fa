/*
 * Builds the operating system's version text from os-release's PRETTY_NAME and the kernel release
 * reported by uname, leaving out whichever part cannot be read.
 */
#include "session/SystemVersion.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <system_error>

namespace tessarune {

namespace {

// The value of PRETTY_NAME, without its shell quotes; empty when absent or unreadable.
std::string prettyName(const std::filesystem::path& osRelease) {
    std::error_code ec;
    // A missing file or a directory gives an empty name; the error_code overload keeps this from
    // throwing.
    if (!std::filesystem::is_regular_file(osRelease, ec)) return {};
    std::ifstream in(osRelease);
    std::string line;
    constexpr std::string_view key = "PRETTY_NAME=";
    while (std::getline(in, line)) {
        // Only the first line starting with the key counts.
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string value = line.substr(key.size());
        // Strips one pair of matching quotes, e.g. "Debian 12" in double quotes becomes Debian 12;
        // mismatched quotes are kept.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return {};
}

}  // namespace

std::string operatingSystemVersionText(const std::filesystem::path& osRelease, const std::string& kernelRelease) {
    const std::string name = prettyName(osRelease);
    const std::string kernel = kernelRelease.empty() ? std::string() : "Linux " + kernelRelease;
    if (name.empty() && kernel.empty()) return "unknown";
    if (name.empty()) return kernel;
    if (kernel.empty()) return name;
    return name + "; " + kernel;
}

std::string operatingSystemVersionText() {
    struct utsname info {};
    // A failing uname leaves the kernel empty, giving the name alone or "unknown".
    const std::string kernel = ::uname(&info) == 0 ? std::string(info.release) : std::string();
    std::error_code ec;
    const std::filesystem::path etc = "/etc/os-release";
    // Prefers /etc/os-release and falls back to /usr/lib/os-release.
    return operatingSystemVersionText(std::filesystem::exists(etc, ec) ? etc : "/usr/lib/os-release", kernel);
}

}  // namespace tessarune
