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

constexpr std::int64_t edgeChunk = 64 * 1024;

std::optional<nlohmann::json> recordOf(std::string_view line) {
    auto parsed = SessionExporter::parseJSONLines(line);
    if (parsed.records.empty()) return std::nullopt;
    return std::move(parsed.records.front());
}

// The first line of the log that is a JSON object, looked for within the first bytes.
std::optional<nlohmann::json> firstRecord(const LogFile& log) {
    std::string head;
    std::size_t lineStart = 0;
    while (static_cast<std::int64_t>(head.size()) < std::min(log.size(), SessionInfo::edgeSearchBytes)) {
        const std::string more = log.read(static_cast<std::int64_t>(head.size()), edgeChunk);
        if (more.empty()) break;
        head += more;
        for (std::size_t end; (end = head.find('\n', lineStart)) != std::string::npos; lineStart = end + 1) {
            if (auto record = recordOf(std::string_view(head).substr(lineStart, end - lineStart))) return record;
        }
    }
    // The last line may lack its line feed.
    if (static_cast<std::int64_t>(head.size()) == log.size()) return recordOf(std::string_view(head).substr(lineStart));
    return std::nullopt;
}

// The last line of the log that is a JSON object, looked for within the last bytes. A line cut
// short by a write in progress (or a kill) is not an object and is passed over.
std::optional<nlohmann::json> lastRecord(const LogFile& log) {
    std::int64_t from = log.size();
    std::string tail;
    while (from > 0 && log.size() - from < SessionInfo::edgeSearchBytes) {
        const std::int64_t start = std::max<std::int64_t>(0, from - edgeChunk);
        tail = log.read(start, from - start) + tail;
        from = start;
        // Whole lines only: the text before the first line feed may be the end of a longer line,
        // unless the file starts there.
        std::size_t firstWhole = 0;
        if (from > 0) {
            const std::size_t feed = tail.find('\n');
            if (feed == std::string::npos) continue;
            firstWhole = feed + 1;
        }
        std::size_t end = tail.size();
        while (end > firstWhole) {
            const std::size_t feed = tail.rfind('\n', end - 1);
            const std::size_t begin = (feed == std::string::npos || feed < firstWhole) ? firstWhole : feed + 1;
            if (auto record = recordOf(std::string_view(tail).substr(begin, end - begin))) return record;
            if (begin == firstWhole) break;
            end = begin - 1;
        }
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

// Lines that hold an object, by their first and last characters (a log without sequence numbers
// is no log of this program's; counting it is the best that can be done without parsing it all).
std::int64_t countObjectLines(const LogFile& log) {
    std::int64_t count = 0;
    std::string carry;
    for (std::int64_t offset = 0; offset < log.size(); offset += SessionInfo::edgeSearchBytes) {
        std::string chunk = log.read(offset, SessionInfo::edgeSearchBytes);
        if (chunk.empty()) break;
        chunk.insert(0, carry);
        std::size_t start = 0;
        for (std::size_t end; (end = chunk.find('\n', start)) != std::string::npos; start = end + 1) {
            if (end > start && chunk[start] == '{' && chunk[end - 1] == '}') ++count;
        }
        carry = chunk.substr(start);
    }
    if (!carry.empty() && carry.front() == '{' && carry.back() == '}') ++count;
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
    if (log.size() <= wholeLogBytes) {
        const std::string text = log.read(0, wholeLogBytes + 1);
        const auto records = SessionExporter::parseJSONLines(text).records;
        if (!records.empty()) summariseRecords(info, &records.front(), &records.back());
        info.eventCount = static_cast<std::int64_t>(records.size());
        return info;
    }
    const std::optional<nlohmann::json> first = firstRecord(log);
    const std::optional<nlohmann::json> last = lastRecord(log);
    summariseRecords(info, first ? &*first : nullptr, last ? &*last : nullptr);
    // -1 where a record or its sequence number is missing: then the lines are counted instead.
    const std::int64_t from = first ? sequenceOf(*first).value_or(-1) : -1;
    const std::int64_t to = last ? sequenceOf(*last).value_or(-1) : -1;
    if (from >= 0 && to >= from) {
        info.eventCount = to - from + 1;
    } else {
        info.eventCount = countObjectLines(log);
    }
    return info;
}

std::vector<SessionInfo> SessionRetention::sessions(const fs::path& baseDirectory) {
    std::vector<SessionInfo> result;
    for (const auto& entry : sessionFolders(baseDirectory)) result.push_back(SessionInfo::read(entry.path));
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
        } else {
            result.push_back(read_(entry.path));
        }
        seen.emplace(entry.path, Known{log, frames, result.back()});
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
