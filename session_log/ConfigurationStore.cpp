#include "session_log/ConfigurationStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace tessarune {

namespace {

namespace fs = std::filesystem;

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result: on some file systems a failed close is the only sign of a
    // failed write.
    int close() {
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

enum class ReadOutcome { read, missing, failed };

// The whole of a regular file. A FIFO or device in its place is refused instead of read (opening
// without blocking keeps a FIFO from hanging the launch).
ReadOutcome readWholeFile(const fs::path& path, std::string& bytes, std::error_code& error) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        error = lastError();
        return (errno == ENOENT || errno == ENOTDIR) ? ReadOutcome::missing : ReadOutcome::failed;
    }
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) {
        error = lastError();
        return ReadOutcome::failed;
    }
    if (S_ISDIR(info.st_mode)) {
        error = std::make_error_code(std::errc::is_a_directory);
        return ReadOutcome::failed;
    }
    if (!S_ISREG(info.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return ReadOutcome::failed;
    }
    bytes.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = lastError();
            return ReadOutcome::failed;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return ReadOutcome::read;
}

// All of the bytes, through interruptions and short writes.
bool writeFully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, std::error_code error) {
    throw fs::filesystem_error(what, path, error);
}

// Replaces `target` with exactly `bytes`: the bytes go to a fresh temporary file in the same folder,
// reach the disk, and the file is then renamed over the target, so the old content stays whole until
// the new one is complete. No temporary file is left behind on failure.
void replaceFileAtomically(const fs::path& target, std::string_view bytes) {
    const fs::path folder = target.parent_path();
    std::random_device entropy;
    std::uniform_int_distribution<std::uint32_t> digits;

    fs::path temporary;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        char suffix[9];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(digits(entropy)));
        temporary = folder / ("." + target.filename().string() + "." + suffix + ".tmp");
        // 0666 before the umask, like any newly created file of the user's.
        raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST) fail("cannot create a temporary file", temporary, lastError());
    }
    if (raw < 0) fail("cannot create a temporary file", temporary, std::make_error_code(std::errc::file_exists));

    Descriptor fd(raw);
    auto abandon = [&](const char* what) {
        const std::error_code error = lastError();
        if (fd.get() >= 0) fd.close();
        ::unlink(temporary.c_str());
        fail(what, temporary, error);
    };
    if (!writeFully(fd.get(), bytes)) abandon("cannot write the temporary file");
    if (::fsync(fd.get()) != 0) abandon("cannot flush the temporary file");
    if (fd.close() != 0) abandon("cannot close the temporary file");
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const std::error_code error = lastError();
        ::unlink(temporary.c_str());
        fail("cannot replace the file", target, error);
    }
    // Make the rename itself durable. The new file is in place already, so a failure here changes
    // nothing the caller could act on.
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) ::fsync(directory.get());
}

}  // namespace

LoadedConfiguration ConfigurationStore::load() const {
    const fs::path path = locations.configFile();
    std::string bytes;
    std::error_code error;
    switch (readWholeFile(path, bytes, error)) {
        case ReadOutcome::missing: return LoadedConfiguration{GuidingConfiguration(), {}};
        case ReadOutcome::failed:
            return LoadedConfiguration{GuidingConfiguration(),
                                       {"Stored settings could not be read and defaults are used (" + path.string() +
                                        ": " + error.message() + ")."}};
        case ReadOutcome::read: break;
    }
    return GuidingConfiguration::load(bytes);
}

std::string ConfigurationStore::encode(const GuidingConfiguration& configuration) {
    // nlohmann's objects keep their keys sorted; numbers are written without the locale, doubles in
    // the shortest form that reads back exactly.
    return toJson(configuration).dump(2) + "\n";
}

void ConfigurationStore::save(const GuidingConfiguration& configuration) const {
    auto errors = configuration.validate();
    if (!errors.empty()) throw InvalidConfigurationError(errors.front());

    fs::create_directories(locations.baseDirectory);

    std::string bytes;
    try {
        bytes = encode(configuration);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("the configuration could not be encoded: ") + e.what());
    }
    replaceFileAtomically(locations.configFile(), bytes);
}

}  // namespace tessarune
