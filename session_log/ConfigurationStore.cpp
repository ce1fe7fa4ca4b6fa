#include "session_log/ConfigurationStore.hpp"

#include "session_log/AtomicFile.hpp"
#include "session_log/FileErrorText.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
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

enum class ReadOutcome { read, missing, failed, tooLarge };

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
    if (static_cast<std::uintmax_t>(info.st_size) > ConfigurationStore::maximumFileBytes) return ReadOutcome::tooLarge;
    bytes.clear();
    char buffer[65536];
    for (;;) {
        // A file that grows while it is read is cut off at the limit just the same.
        if (bytes.size() > ConfigurationStore::maximumFileBytes) break;
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = lastError();
            return ReadOutcome::failed;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes.size() > ConfigurationStore::maximumFileBytes ? ReadOutcome::tooLarge : ReadOutcome::read;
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
        case ReadOutcome::tooLarge:
            return LoadedConfiguration{GuidingConfiguration(),
                                       {"Stored settings could not be read and defaults are used (" + path.string() +
                                        ": the file is larger than 1 MB)."}};
        case ReadOutcome::read: break;
    }
    return GuidingConfiguration::load(bytes);
}

bool ConfigurationStore::hasUsableFile() const {
    try {
        std::string bytes;
        std::error_code error;
        if (readWholeFile(locations.configFile(), bytes, error) != ReadOutcome::read) return false;
        // Whatever the loader warns about, it falls back to the defaults for.
        return GuidingConfiguration::load(bytes).warnings.empty();
    } catch (...) {
        return false;
    }
}

std::string ConfigurationStore::saveFailureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::is_a_directory) return "config.json in the storage folder is a folder";
        if (e.code() == std::errc::not_a_directory || e.code() == std::errc::file_exists) {
            return "the storage folder is taken by a file";
        }
        return writeErrorText(e.code(), e.path1().has_parent_path() ? e.path1().parent_path() : e.path1());
    } catch (const InvalidConfigurationError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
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
    writeFileAtomically(locations.configFile(), bytes, /*sync=*/true);
}

}  // namespace tessarune
