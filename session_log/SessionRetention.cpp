#include "session_log/SessionRetention.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "session_log/DateFormats.hpp"
#include "session_log/SessionExporter.hpp"

namespace tessarune {

namespace fs = std::filesystem;

namespace {

std::optional<Date> dateOf(const nlohmann::json& record) {
    auto it = record.find("t");
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return parseInternetDateTime(it->get_ref<const std::string&>());
}

std::int64_t countFrames(const fs::path& frames) {
    std::error_code ec;
    fs::directory_iterator it(frames, ec), end;
    if (ec) return 0;
    std::int64_t count = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".fits") == 0) ++count;
    }
    return count;
}

fs::path standardised(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : canonical;
}

struct Entry {
    std::string id;
    fs::path path;
    bool isLink = false;
};

std::vector<Entry> sessionFolders(const fs::path& baseDirectory) {
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(baseDirectory / "Sessions", ec), end;
    if (ec) return entries;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code statusError;
        bool folder = it->is_directory(statusError);
        if (statusError || !folder) continue;
        bool link = it->is_symlink(statusError);
        entries.push_back({it->path().filename().string(), it->path(), link && !statusError});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id > b.id; });
    return entries;
}

}  // namespace

namespace {

// ---- Reading a log from its two ends ----------------------------------------------------------

// A log opened for reading; closed on every way out.
class LogFile {
public:
    explicit LogFile(const fs::path& path) {
        do {
            // Without blocking: a FIFO in the log's place must not hang the listing.
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        } while (fd_ < 0 && errno == EINTR);
        struct stat info{};
        if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
            size_ = info.st_size;
        } else if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LogFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    std::int64_t size() const { return size_; }

    // The bytes [offset, offset + count), fewer at the end of the file or on a read error.
    std::string read(std::int64_t offset, std::int64_t count) const {
        std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done,
                                      static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
        return bytes;
    }

private:
    int fd_ = -1;
    std::int64_t size_ = 0;
};

std::optional<nlohmann::json> recordOf(std::string_view line) {
    // Only a line that begins and ends as an object can be one; the others are not parsed.
    constexpr std::string_view space = " \t\r";
    const std::size_t first = line.find_first_not_of(space);
    if (first == std::string_view::npos || line[first] != '{' || line[line.find_last_not_of(space)] != '}')
        return std::nullopt;
    auto parsed = SessionExporter::parseJSONLines(line);
    if (parsed.records.empty()) return std::nullopt;
    return std::move(parsed.records.front());
}

// The first line of `head` (the first bytes of the log) that is a JSON object. Only lines that
// end within it count: its last piece is a whole line only when `head` reaches the end of the log.
std::optional<nlohmann::json> firstRecord(std::string_view head, bool reachesEnd) {
    std::size_t start = 0;
    for (std::size_t end; (end = head.find('\n', start)) != std::string_view::npos; start = end + 1) {
        if (auto record = recordOf(head.substr(start, end - start))) return record;
    }
    if (reachesEnd) return recordOf(head.substr(start));
    return std::nullopt;
}

// The last line of `tail` (the last bytes of the log) that is a JSON object. Its first piece is a
// whole line only when `tail` starts at the start of the log; its last piece, without a line feed,
// is a line cut short by a write in progress (or a kill) or one that lacks only its line feed. A
// tail without a line feed holds no whole line unless it is the whole log.
std::optional<nlohmann::json> lastRecord(std::string_view tail, bool startsAtStart) {
    std::size_t firstWhole = 0;
    if (!startsAtStart) {
        const std::size_t feed = tail.find('\n');
        if (feed == std::string_view::npos) return std::nullopt;
        firstWhole = feed + 1;
    }
    std::size_t end = tail.size();
    while (end >= firstWhole) {
        const std::size_t feed = end > firstWhole ? tail.rfind('\n', end - 1) : std::string_view::npos;
        const std::size_t begin = (feed == std::string_view::npos || feed < firstWhole) ? firstWhole : feed + 1;
        if (auto record = recordOf(tail.substr(begin, end - begin))) return record;
        if (begin == firstWhole) break;
        end = begin - 1;
    }
    return std::nullopt;
}

std::optional<std::int64_t> sequenceOf(const nlohmann::json& record) {
    auto it = record.find("seq");
    if (it == record.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    return it->get<std::int64_t>();
}

// The number of events from the first record to the last by their sequence numbers, when that
// span is believable for a log of `logBytes`: both numbered, the first at 0 or later, the last not
// before it, and no more events than lines of the shortest kind fit in the file.
std::optional<std::int64_t> sequenceSpan(const nlohmann::json& first, const nlohmann::json& last,
                                         std::int64_t logBytes) {
    const std::optional<std::int64_t> from = sequenceOf(first);
    const std::optional<std::int64_t> to = sequenceOf(last);
    if (!from || !to || *from < 0 || *to < *from) return std::nullopt;
    const std::int64_t most = logBytes / SessionInfo::shortestLineBytes;
    // Both are at least 0, so the difference cannot overflow.
    if (*to - *from >= most) return std::nullopt;
    return *to - *from + 1;
}

// Lines that hold an object, by their first and last characters (cheaper than parsing them all;
// a log without believable sequence numbers is no log of this program's anyway).
std::int64_t countObjectLines(std::string_view text) {
    std::int64_t count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start && text[start] == '{' && text[end - 1] == '}') ++count;
        start = end + 1;
    }
    return count;
}

void summariseRecords(SessionInfo& info, const nlohmann::json* first, const nlohmann::json* last) {
    if (first) info.start = dateOf(*first);
    if (last) {
        info.end = dateOf(*last);
        auto type = last->find("type");
        info.endedCleanly =
            type != last->end() && type->is_string() && type->get_ref<const std::string&>() == "sessionEnded";
    }
}

}  // namespace

SessionInfo SessionInfo::read(const fs::path& directory) {
    SessionInfo info;
    info.id = directory.filename().string();
    info.directory = directory;
    info.frameCount = countFrames(directory / "frames");

    LogFile log(directory / "session.jsonl");
    if (!log.isOpen()) return info;
    // Only what the log held when it was opened is read; a log still being written grows behind.
    const std::int64_t size = log.size();
    if (size <= wholeLogBytes) {
        const std::string text = log.read(0, size);
        const auto records = SessionExporter::parseJSONLines(text).records;
        if (!records.empty()) summariseRecords(info, &records.front(), &records.back());
        info.eventCount = static_cast<std::int64_t>(records.size());
        return info;
    }
    // The two ends, each read once: the whole log when they meet.
    const bool whole = size <= 2 * edgeBytes;
    const std::string head = log.read(0, whole ? size : edgeBytes);
    const std::string tailBytes = whole ? std::string() : log.read(size - edgeBytes, edgeBytes);
    const std::string_view tail = whole ? std::string_view(head) : std::string_view(tailBytes);
    // A read cut short (an error, the file cut meanwhile) is taken as it is, never as the whole log.
    const bool readWhole = whole && static_cast<std::int64_t>(head.size()) == size;

    const std::optional<nlohmann::json> first = firstRecord(head, readWhole);
    const std::optional<nlohmann::json> last = lastRecord(tail, whole);
    summariseRecords(info, first ? &*first : nullptr, last ? &*last : nullptr);
    info.eventCount = std::nullopt;
    if (first && last) info.eventCount = sequenceSpan(*first, *last, size);
    if (!info.eventCount && readWhole) info.eventCount = countObjectLines(head);
    return info;
}

namespace {

// What is known of a folder whose summary could not be made (out of memory): its name and place.
SessionInfo unread(const fs::path& directory) {
    SessionInfo info;
    info.id = directory.filename().string();
    info.directory = directory;
    info.eventCount = std::nullopt;
    return info;
}

}  // namespace

std::vector<SessionInfo> SessionRetention::sessions(const fs::path& baseDirectory) {
    std::vector<SessionInfo> result;
    for (const auto& entry : sessionFolders(baseDirectory)) {
        std::optional<SessionInfo> info;
        try {
            info = SessionInfo::read(entry.path);
        } catch (...) {
        }
        result.push_back(info ? std::move(*info) : unread(entry.path));
    }
    return result;
}

namespace {

SessionListing::Stamp stampOf(const fs::path& path) {
    SessionListing::Stamp stamp;
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return stamp;
    stamp.exists = true;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = static_cast<std::int64_t>(info.st_size);
    stamp.modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    stamp.changedNanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
    return stamp;
}

}  // namespace

std::vector<SessionInfo> SessionListing::sessions(const fs::path& baseDirectory) {
    std::lock_guard lock(mutex_);
    std::vector<SessionInfo> result;
    std::map<fs::path, Known> seen;
    for (const auto& entry : sessionFolders(baseDirectory)) {
        // Stamped before reading: a change during the read makes the next listing read again.
        const Stamp log = stampOf(entry.path / "session.jsonl");
        const Stamp frames = stampOf(entry.path / "frames");
        auto known = known_.find(entry.path);
        if (known != known_.end() && known->second.log == log && known->second.frames == frames) {
            result.push_back(known->second.info);
            seen.emplace(entry.path, known->second);
            continue;
        }
        std::optional<SessionInfo> info;
        try {
            info = read_(entry.path);
        } catch (...) {
        }
        if (!info) {
            result.push_back(unread(entry.path));  // not remembered: read again next time
            continue;
        }
        result.push_back(*info);
        seen.emplace(entry.path, Known{log, frames, std::move(*info)});
    }
    known_ = std::move(seen);  // folders that are gone are forgotten
    return result;
}

bool SessionRetention::isSessionFolderName(std::string_view name) {
    // yyyy-MM-ddTHH-mm-ssZ_hhhhhh
    static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-ddZ_xxxxxx";
    if (name.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char c = name[i];
        switch (shape[i]) {
            case 'd':
                if (c < '0' || c > '9') return false;
                break;
            case 'x':
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
                break;
            default:
                if (c != shape[i]) return false;
        }
    }
    return true;
}

std::vector<std::string> SessionRetention::prune(const fs::path& baseDirectory, std::int64_t keep,
                                                 const std::optional<fs::path>& active) {
    const std::int64_t kept = keep >= 2 ? keep : 1;
    std::optional<fs::path> activePath;
    if (active) activePath = standardised(*active);

    std::vector<std::string> deleted;
    std::int64_t position = 0;
    for (const auto& entry : sessionFolders(baseDirectory)) {
        if (entry.isLink || !isSessionFolderName(entry.id)) continue;
        if (position++ < kept) continue;
        if (activePath && standardised(entry.path) == *activePath) continue;
        std::error_code ec;
        // Checked again just before deleting: a folder swapped for a link is left alone.
        if (fs::is_symlink(fs::symlink_status(entry.path, ec)) || ec) continue;
        fs::remove_all(entry.path, ec);
        if (!ec) deleted.push_back(entry.id);
    }
    return deleted;
}

}  // namespace tessarune
