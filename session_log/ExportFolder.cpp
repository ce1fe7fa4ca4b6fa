#include "session_log/ExportFolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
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

// The names in the open folder `folder`, "." and ".." aside; nothing when it cannot be listed whole.
std::optional<std::vector<std::string>> namesIn(int folder) {
    const int listed = ::dup(folder);
    if (listed < 0) return std::nullopt;
    DIR* const stream = ::fdopendir(listed);
    if (stream == nullptr) {
        ::close(listed);
        return std::nullopt;
    }
    ::rewinddir(stream);  // the duplicate shares the reading position
    std::vector<std::string> names;
    bool listedWhole = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            listedWhole = errno == 0;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    if (!listedWhole) return std::nullopt;
    return names;
}

// Whether `name` in the open folder `parent` is, itself and not through a link, the folder open as
// `folder`. A folder is removed or renamed by its name only then: whatever took the name meanwhile
// is not the export's to touch.
bool namesFolder(int parent, const char* name, int folder) {
    struct stat named{}, held{};
    return ::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(folder, &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Removes one temporary frames folder that an export killed while copying left behind, when it is
// one: a folder (not a link) that no running export holds, either empty (killed before it was
// marked) or holding the export's mark (a regular file) and otherwise nothing but frame files.
// Anything else stays as it is. The folder is read through the descriptor that holds its lock, so
// what is judged is what is removed. Best effort: a failure leaves the folder.
void removeLeftover(int destination, const char* folder) {
    OpenFile dir(::openat(destination, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return;
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return;  // an export still copies into it
    const auto names = namesIn(dir.get());
    if (!names) return;
    std::vector<const std::string*> frames;
    bool marked = false;
    for (const std::string& name : *names) {
        struct stat info{};
        const bool regular =
            ::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
        if (regular && name == exportMarkName) marked = true;
        else if (regular && isFrameFileName(name)) frames.push_back(&name);
        else return;  // not only ours
    }
    if (!marked && !frames.empty()) return;
    for (const std::string* name : frames) {
        if (::unlinkat(dir.get(), name->c_str(), 0) != 0) return;
    }
    // The mark goes last: a kill before this leaves a marked folder for the next export.
    if (marked && ::unlinkat(dir.get(), exportMarkName, 0) != 0) return;
    if (namesFolder(destination, folder, dir.get())) ::unlinkat(destination, folder, AT_REMOVEDIR);
}

[[noreturn]] void failWrite(std::error_code code, const fs::path& path, const fs::path& destination) {
    throw ExportError(writeErrorText(code, destination), path, code);
}

[[noreturn]] void failWrite(const fs::path& path, const fs::path& destination) {
    failWrite(std::error_code(errno, std::generic_category()), path, destination);
}

}  // namespace

ExportFolder::ExportFolder(const fs::path& destination) : destination_(destination) {
    destinationFolder_ = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (destinationFolder_ < 0) failWrite(destination, destination);
    const std::string pattern = (destination / (std::string(temporaryFramesPrefix) + "XXXXXX")).string();
    for (;;) {
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) {
            const std::error_code ec(errno, std::generic_category());
            discard();  // the destructor does not run for an object whose constructor throws
            failWrite(ec, destination, destination);
        }
        path_ = fs::path(name.data());
        name_ = path_.filename().string();
        // Whatever this opens is what the export then works in. An empty folder that cannot be
        // opened stays for the next export to remove.
        folder_ = ::openat(destinationFolder_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder_ < 0) {
            const std::error_code ec(errno, std::generic_category());
            discard();
            failWrite(ec, path_, destination);
        }
        if (::flock(folder_, LOCK_EX) != 0) break;  // unlocked, as before: still ours to use
        // Another export may have taken the empty folder for a leftover before it was locked.
        struct stat info{};
        if (::fstat(folder_, &info) != 0 || info.st_nlink > 0) break;
        ::close(std::exchange(folder_, -1));
    }
    // mkdtemp makes the folder private; the exported "frames" folder is an ordinary one.
    ::fchmod(folder_, 0755);
    // Marked as this export's own before anything is copied into it, so that an export killed
    // while copying leaves a folder that the next export knows it may remove.
    OpenFile mark(::openat(folder_, exportMarkName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    std::error_code ec;
    if (mark.get() < 0) {
        ec.assign(errno, std::generic_category());
    } else {
        marked_ = true;
        writeFully(mark.get(), reinterpret_cast<const std::byte*>(exportMarkText.data()), exportMarkText.size(), ec);
        if (!ec && ::close(mark.release()) != 0 && errno != EINTR) ec.assign(errno, std::generic_category());
    }
    if (ec) {
        discard();
        failWrite(ec, path_ / exportMarkName, destination);
    }
}

ExportFolder::~ExportFolder() { discard(); }

void ExportFolder::copyFrame(const fs::path& frame, const std::stop_token& stop) {
    const std::string name = frame.filename().string();
    const fs::path to = path_ / name;
    OpenFile in(::open(frame.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (in.get() < 0) {
        const std::error_code ec(errno, std::generic_category());
        throw ExportError("a recorded frame could not be read (" + fileErrorText(ec) + ")", frame, ec);
    }
    struct stat info{};
    if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;  // no longer a frame file
    OpenFile out(::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) failWrite(to, destination_);
    written_.push_back(name);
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
        if (ec) failWrite(ec, to, destination_);
    }
    if (::close(out.release()) != 0 && errno != EINTR) failWrite(to, destination_);
}

// Takes the mark away, right before the folder is published under its final name, so that the
// published folder holds only the frames. A kill in the instant between leaves a folder of frames
// without the mark, which no export removes: it is kept, as losing nothing comes before tidiness.
void ExportFolder::unmark() {
    if (::unlinkat(folder_, exportMarkName, 0) != 0) failWrite(path_ / exportMarkName, destination_);
    marked_ = false;
}

void ExportFolder::requireOwnName() const {
    if (!namesFolder(destinationFolder_, name_.c_str(), folder_)) {
        throw ExportError("the export's temporary folder was moved or replaced while the frames were copied", path_,
                          std::make_error_code(std::errc::no_such_file_or_directory));
    }
}

fs::path ExportFolder::publish() {
    // Checked before an earlier export's frames go, so that a failure here leaves them, and once
    // more right before the rename.
    requireOwnName();
    const fs::path framesCopy = destination_ / "frames";
    {
        std::error_code ec;
        fs::remove_all(framesCopy, ec);
        if (ec) failWrite(ec, framesCopy, destination_);
    }
    unmark();
    requireOwnName();
    if (::renameat(destinationFolder_, name_.c_str(), destinationFolder_, "frames") != 0) {
        failWrite(framesCopy, destination_);
    }
    published_ = true;
    return framesCopy;
}

// Empties the folder of what the export made in it and removes it, unless it was published, and
// lets go of its lock. Anything else found in it keeps the folder; whatever has its name now, when
// that is no longer this folder, stays.
void ExportFolder::discard() noexcept {
    if (folder_ >= 0 && !published_) {
        for (const std::string& name : written_) ::unlinkat(folder_, name.c_str(), 0);
        // The mark goes last, so that a kill meanwhile leaves a folder the next export removes.
        if (marked_) ::unlinkat(folder_, exportMarkName, 0);
        if (namesFolder(destinationFolder_, name_.c_str(), folder_)) {
            ::unlinkat(destinationFolder_, name_.c_str(), AT_REMOVEDIR);
        }
    }
    if (folder_ >= 0) ::close(std::exchange(folder_, -1));
    if (destinationFolder_ >= 0) ::close(std::exchange(destinationFolder_, -1));
}

void ExportFolder::removeLeftovers(const fs::path& destination) {
    const OpenFile folder(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return;
    const auto names = namesIn(folder.get());
    if (!names) return;
    for (const std::string& name : *names) {
        if (isTemporaryFramesName(name)) removeLeftover(folder.get(), name.c_str());
    }
}

}  // namespace tessarune
