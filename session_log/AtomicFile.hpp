#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

namespace tessarune {

// Writes all of `bytes` to the open descriptor, retrying after EINTR and continuing after short
// writes. Returns the number of bytes written; when it is less than the size, `error` says why.
std::size_t writeFully(int fd, const std::byte* bytes, std::size_t size, std::error_code& error);

// What writeFileAtomically does when a file of that name exists already.
enum class ExistingFile {
    replace,  // the new file takes its place
    refuse,   // nothing changes; the write throws a filesystem_error with std::errc::file_exists
};

// Replaces `path` with exactly `bytes`: the data go to a fresh temporary file in the same folder
// (a hidden name that ends in ".tmp", so it is never mistaken for a finished file of any kind),
// which is renamed over `path` once complete. A reader sees the old file or the whole new one,
// never half of it. With `sync` the data (and then the folder entry) reach storage before this
// returns. With ExistingFile::refuse the file is published under its name only when that name is
// free (checked by the rename itself, so a file created meanwhile keeps its bytes). Throws
// std::filesystem::filesystem_error; no temporary file is left behind.
void writeFileAtomically(const std::filesystem::path& path, std::span<const std::byte> bytes, bool sync = false,
                         ExistingFile existing = ExistingFile::replace);
void writeFileAtomically(const std::filesystem::path& path, std::string_view text, bool sync = false,
                         ExistingFile existing = ExistingFile::replace);
// The same, written in pieces with `stop` checked before each one: returns false, with nothing
// published and no temporary file left, when it was stopped.
bool writeFileAtomicallyUnlessStopped(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                      std::stop_token stop, bool sync = false,
                                      ExistingFile existing = ExistingFile::replace);

// The whole content of a regular file; throws std::filesystem::filesystem_error with the system's
// reason when it cannot be opened or read. Anything else in its place (a FIFO, a device, a
// folder) is refused without being read, so that a stored file can never hang or flood a reader.
std::string readWholeFile(const std::filesystem::path& path);

}  // namespace tessarune
