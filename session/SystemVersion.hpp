#pragma once

#include <filesystem>
#include <string>

namespace tessarune {

// The operating system's version text for the session-start event: PRETTY_NAME of os-release
// and the kernel release, e.g. "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64". A part that
// cannot be read is left out; "unknown" when neither can.
std::string operatingSystemVersionText();
// The same from a given os-release file and kernel release (empty: unknown).
std::string operatingSystemVersionText(const std::filesystem::path& osRelease, const std::string& kernelRelease);

}  // namespace tessarune
