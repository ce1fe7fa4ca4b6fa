#include "session_log/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

void writeFileAtomically(const fs::path& path, std::span<const std::byte> bytes, bool sync) {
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
    writeFully(fd, bytes.data(), bytes.size(), error);
    if (error) abandon("cannot write", error.value());
    if (sync && fsyncRetrying(fd) != 0) abandon("cannot synchronise", errno);
    if (::close(fd) != 0 && errno != EINTR) {
        int code = errno;
        ::unlink(tempPath.c_str());
        fail("cannot close", path, code);
    }
    if (::rename(tempPath.c_str(), path.c_str()) != 0) {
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
}

void writeFileAtomically(const fs::path& path, std::string_view text, bool sync) {
    writeFileAtomically(path, std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()), sync);
}

std::string readWholeFile(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail("cannot open", path, errno);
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
