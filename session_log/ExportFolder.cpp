#include "session_log/ExportFolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session_log/AtomicFile.hpp"
#include "session_log/FileErrorText.hpp"
#include "session_log/SessionExporter.hpp"

namespace tessarune {

namespace fs = std::filesystem;

namespace {

// A descriptor closed on every way out.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The hidden folder the frames are copied into before they take the name "frames": ".frames." and
// the six letters or digits that mkdtemp puts in.
constexpr std::string_view temporaryFramesPrefix = ".frames.";

bool isTemporaryFramesName(std::string_view name) {
    if (name.size() != temporaryFramesPrefix.size() + 6 || !name.starts_with(temporaryFramesPrefix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(temporaryFramesPrefix.size()), name.end(),
                       [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; });
}

// "000017.fits": the name of a frame file, whole or cut short by a kill.
bool isFrameFileName(std::string_view name) {
    if (name.size() <= 5 || !name.ends_with(".fits")) return false;
    return std::all_of(name.begin(), name.end() - 5, [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The file by which an export marks its temporary frames folder as its own, written before any
// frame goes in. A folder of frames that merely has a look-alike name (a user's ".frames.backup")
// lacks it and is never taken for a leftover. A plain file, not an extended attribute: exports go
// to USB sticks with FAT file systems too.
constexpr char exportMarkName[] = ".tessarune-export";
constexpr std::string_view exportMarkText =
    "Temporary folder of a Tessarune export; removed by the next export to this folder.\n";

// Removes one temporary frames folder that an export killed while copying left behind, when it is
// one: a folder (not a link) that no running export holds, either empty (killed before it was
// marked) or holding the export's mark (a regular file) and otherwise nothing but frame files.
// Anything else stays as it is. The folder is read through the descriptor that holds its lock, so
// what is judged is what is removed. Best effort: a failure leaves the folder.
void removeLeftover(const fs::path& folder) {
    OpenFile dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return;
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return;  // an export still copies into it
    const int listed = ::dup(dir.get());
    if (listed < 0) return;
    DIR* const stream = ::fdopendir(listed);
    if (stream == nullptr) {
        ::close(listed);
        return;
    }
    std::vector<std::string> frames;
    bool marked = false, onlyOurs = true, listedWhole = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            listedWhole = errno == 0;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info{};
        const bool regular = ::fstatat(dir.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
        if (regular && name == exportMarkName) {
            marked = true;
        } else if (regular && isFrameFileName(name)) {
            frames.emplace_back(name);
        } else {
            onlyOurs = false;
            break;
        }
    }
    ::closedir(stream);
    if (!listedWhole || !onlyOurs || (!marked && !frames.empty())) return;
    for (const auto& name : frames) {
        if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return;
    }
    // The mark goes last: a kill before this leaves a marked folder for the next export.
    if (marked && ::unlinkat(dir.get(), exportMarkName, 0) != 0) return;
    ::rmdir(folder.c_str());
}

std::error_code writeMark(const fs::path& markFile) {
    OpenFile out(::open(markFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    std::error_code ec;
    if (out.get() < 0) ec.assign(errno, std::generic_category());
    else writeFully(out.get(), reinterpret_cast<const std::byte*>(exportMarkText.data()), exportMarkText.size(), ec);
    if (!ec && ::close(out.release()) != 0 && errno != EINTR) ec.assign(errno, std::generic_category());
    return ec;
}

}  // namespace

ExportFolder::ExportFolder(const fs::path& destination) : destination_(destination) {
    const std::string pattern = (destination / (std::string(temporaryFramesPrefix) + "XXXXXX")).string();
    for (;;) {
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) {
            const std::error_code ec(errno, std::generic_category());
            throw ExportError(writeErrorText(ec, destination), destination, ec);
        }
        path_ = fs::path(name.data());
        lock_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) break;  // unlocked, as before: still ours to use
        // Another export may have taken the empty folder for a leftover before it was locked.
        struct stat info{};
        if (::fstat(lock_, &info) != 0 || info.st_nlink > 0) break;
        ::close(std::exchange(lock_, -1));
    }
    // mkdtemp makes the folder private; the exported "frames" folder is an ordinary one.
    ::chmod(path_.c_str(), 0755);
    // Marked as this export's own before anything is copied into it, so that an export killed
    // while copying leaves a folder that the next export knows it may remove.
    const fs::path markFile = path_ / exportMarkName;
    if (const std::error_code ec = writeMark(markFile)) {
        discard();  // the destructor does not run for an object whose constructor throws
        throw ExportError(writeErrorText(ec, destination), markFile, ec);
    }
}

ExportFolder::~ExportFolder() { discard(); }

void ExportFolder::copyFrame(const fs::path& frame, const std::stop_token& stop) {
    const fs::path to = path_ / frame.filename();
    OpenFile in(::open(frame.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (in.get() < 0) {
        const std::error_code ec(errno, std::generic_category());
        throw ExportError("a recorded frame could not be read (" + fileErrorText(ec) + ")", frame, ec);
    }
    struct stat info{};
    if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;  // no longer a frame file
    OpenFile out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) {
        const std::error_code ec(errno, std::generic_category());
        throw ExportError(writeErrorText(ec, destination_), to, ec);
    }
    std::vector<char> buffer(1u << 20);
    for (;;) {
        if (stop.stop_requested()) throw ExportCancelled();
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::error_code ec(errno, std::generic_category());
            throw ExportError("a recorded frame could not be read (" + fileErrorText(ec) + ")", frame, ec);
        }
        if (n == 0) break;
        std::error_code ec;
        writeFully(out.get(), reinterpret_cast<const std::byte*>(buffer.data()), static_cast<std::size_t>(n), ec);
        if (ec) throw ExportError(writeErrorText(ec, destination_), to, ec);
    }
    if (::close(out.release()) != 0 && errno != EINTR) {
        const std::error_code ec(errno, std::generic_category());
        throw ExportError(writeErrorText(ec, destination_), to, ec);
    }
}

// Takes the mark away, right before the folder is published under its final name, so that the
// published folder holds only the frames. A kill in the instant between leaves a folder of frames
// without the mark, which no export removes: it is kept, as losing nothing comes before tidiness.
void ExportFolder::unmark() {
    const fs::path markFile = path_ / exportMarkName;
    if (::unlink(markFile.c_str()) != 0) {
        const std::error_code ec(errno, std::generic_category());
        throw ExportError(writeErrorText(ec, destination_), markFile, ec);
    }
}

fs::path ExportFolder::publish() {
    const fs::path framesCopy = destination_ / "frames";
    try {
        fs::remove_all(framesCopy);
        unmark();
        fs::rename(path_, framesCopy);
    } catch (const ExportError&) {
        throw;
    } catch (const fs::filesystem_error& e) {
        throw ExportError(writeErrorText(e.code(), destination_), e.path1(), e.code());
    }
    path_.clear();
    return framesCopy;
}

// Removes the folder with its contents unless it was published, and lets go of its lock.
void ExportFolder::discard() {
    if (!path_.empty()) {
        // The mark goes last, so that a kill meanwhile leaves a folder the next export removes.
        std::error_code ignored;
        for (fs::directory_iterator it(path_, ignored), end; it != end; it.increment(ignored)) {
            if (it->path().filename() != exportMarkName) fs::remove_all(it->path(), ignored);
        }
        fs::remove_all(path_, ignored);
        path_.clear();
    }
    if (lock_ >= 0) ::close(std::exchange(lock_, -1));
}

void ExportFolder::removeLeftovers(const fs::path& destination) {
    std::error_code ec;
    for (fs::directory_iterator it(destination, ec), end; it != end; it.increment(ec)) {
        if (ec) return;
        if (!isTemporaryFramesName(it->path().filename().string())) continue;
        if (!fs::is_directory(it->symlink_status(ec))) continue;
        removeLeftover(it->path());
    }
}

}  // namespace tessarune
