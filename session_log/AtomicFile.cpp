#include "session_log/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tessarune {

namespace fs = std::filesystem;

std::size_t writeFully(int fd, const std::byte* bytes, std::size_t size, std::error_code& error) {
    std::size_t done = 0;
    error.clear();
    while (done < size) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::error_code(errno, std::generic_category());
            return done;
        }
        if (n == 0) {  // nothing written and no error: give up rather than spin
            error = std::make_error_code(std::errc::io_error);
            return done;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

namespace {

int fsyncRetrying(int fd) {
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    return r;
}

[[noreturn]] void fail(const char* what, const fs::path& path, int code) {
    throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// Gives `from` the name `to` only when no file has that name; returns 0 or an errno value
// (EEXIST when the name is taken).
int renameWithoutReplacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int code = errno;
    if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return code;
    // The file system cannot rename that way: a hard link refuses a taken name just as well.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// Pieces of a stoppable write: small enough that a stop is seen quickly.
constexpr std::size_t stoppablePiece = 1u << 20;

// False when `stop` ended the write before it was published.
bool writeAtomically(const fs::path& path, std::span<const std::byte> bytes, bool sync, ExistingFile existing,
                     const std::stop_token* stop) {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::string name = (folder / ("." + path.filename().string() + ".XXXXXX.tmp")).string();
    std::vector<char> temp(name.begin(), name.end());
    temp.push_back('\0');
    int fd = ::mkostemps(temp.data(), 4, O_CLOEXEC);
    if (fd < 0) fail("cannot create a temporary file", path, errno);
    fs::path tempPath(temp.data());

    auto abandon = [&](const char* what, int code) {
        ::close(fd);
        ::unlink(tempPath.c_str());
        fail(what, path, code);
    };
    // mkstemp creates the file readable only by its owner; give it the usual permissions.
    if (::fchmod(fd, 0644) != 0) abandon("cannot set permissions", errno);
    std::error_code error;
    auto stopped = [&] {
        if (stop == nullptr || !stop->stop_requested()) return false;
        ::close(fd);
        ::unlink(tempPath.c_str());
        return true;
    };
    for (std::size_t done = 0; done < bytes.size();) {
        if (stopped()) return false;
        const std::size_t piece = stop == nullptr ? bytes.size() - done : std::min(stoppablePiece, bytes.size() - done);
        writeFully(fd, bytes.data() + done, piece, error);
        if (error) abandon("cannot write", error.value());
        done += piece;
    }
    if (stopped()) return false;
    if (sync && fsyncRetrying(fd) != 0) abandon("cannot synchronise", errno);
    if (::close(fd) != 0 && errno != EINTR) {
        int code = errno;
        ::unlink(tempPath.c_str());
        fail("cannot close", path, code);
    }
    if (existing == ExistingFile::refuse) {
        if (int code = renameWithoutReplacing(tempPath, path); code != 0) {
            ::unlink(tempPath.c_str());
            fail(code == EEXIST ? "the file exists already" : "cannot publish", path, code);
        }
    } else if (::rename(tempPath.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(tempPath.c_str());
        fail("cannot replace", path, code);
    }
    if (sync) {
        int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsyncRetrying(dir);  // best effort: the data themselves are already on storage
            ::close(dir);
        }
    }
    return true;
}

}  // namespace

void writeFileAtomically(const fs::path& path, std::span<const std::byte> bytes, bool sync, ExistingFile existing) {
    writeAtomically(path, bytes, sync, existing, nullptr);
}

bool writeFileAtomicallyUnlessStopped(const fs::path& path, std::span<const std::byte> bytes, std::stop_token stop,
                                      bool sync, ExistingFile existing) {
    return writeAtomically(path, bytes, sync, existing, &stop);
}

void writeFileAtomically(const fs::path& path, std::string_view text, bool sync, ExistingFile existing) {
    writeFileAtomically(path, std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()), sync, existing);
}

std::string readWholeFile(const fs::path& path) {
    int fd;
    do {
        // Without blocking: opening a FIFO would otherwise wait for a writer that never comes.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail("cannot open", path, errno);
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        int code = errno;
        ::close(fd);
        fail("cannot read", path, code);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        fail("not a regular file", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }
    std::string content;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            fail("cannot read", path, code);
        }
        if (n == 0) break;
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace tessarune
