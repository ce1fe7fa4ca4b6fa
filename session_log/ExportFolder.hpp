#pragma once

#include <filesystem>
#include <stop_token>

namespace tessarune {

// The hidden folder in an export's destination that the frames are copied into before it takes the
// name "frames": ".frames." and the six letters or digits that mkdtemp puts in. It is marked as the
// export's own (a small file inside) before the first frame goes in, and locked while it exists
// under its hidden name, so that another export never takes it for a leftover. Unless it was
// published, it is removed with its contents when the object goes. Every failure throws ExportError
// in the user's words; a stop throws ExportCancelled.
class ExportFolder {
public:
    // Creates, locks and marks the folder in `destination`, which exists.
    explicit ExportFolder(const std::filesystem::path& destination);
    ~ExportFolder();
    ExportFolder(const ExportFolder&) = delete;
    ExportFolder& operator=(const ExportFolder&) = delete;

    // The folder's hidden path in the destination.
    const std::filesystem::path& path() const { return path_; }

    // Copies the finished frame file `frame` into the folder under its own name, in pieces, with
    // `stop` checked before each. A file that is no longer a regular file is skipped.
    void copyFrame(const std::filesystem::path& frame, const std::stop_token& stop);

    // Takes the mark away and publishes the folder as "frames" in the destination, in place of
    // what had that name. Returns the published folder's path.
    std::filesystem::path publish();

    // Removes the temporary frames folders that exports killed while copying left in `destination`,
    // and only those: real folders of that name, held by no running export, either empty or marked
    // and holding nothing else but frame files. Best effort: what cannot be removed stays.
    static void removeLeftovers(const std::filesystem::path& destination);

private:
    void unmark();
    void discard();

    std::filesystem::path destination_;
    std::filesystem::path path_;
    int lock_ = -1;  // holds the lock on the folder while it exists
};

}  // namespace tessarune
