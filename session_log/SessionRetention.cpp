#include "session_log/SessionRetention.hpp"

#include <algorithm>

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

SessionInfo SessionInfo::read(const fs::path& directory) {
    SessionInfo info;
    info.id = directory.filename().string();
    info.directory = directory;
    std::vector<nlohmann::json> records;
    try {
        records = SessionExporter::readJSONLines(directory / "session.jsonl").records;
    } catch (const std::exception&) {
    }
    if (!records.empty()) {
        info.start = dateOf(records.front());
        info.end = dateOf(records.back());
        auto type = records.back().find("type");
        info.endedCleanly = type != records.back().end() && type->is_string() &&
                            type->get_ref<const std::string&>() == "sessionEnded";
    }
    info.eventCount = static_cast<std::int64_t>(records.size());
    info.frameCount = countFrames(directory / "frames");
    return info;
}

std::vector<SessionInfo> SessionRetention::sessions(const fs::path& baseDirectory) {
    std::vector<SessionInfo> result;
    for (const auto& entry : sessionFolders(baseDirectory)) result.push_back(SessionInfo::read(entry.path));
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
