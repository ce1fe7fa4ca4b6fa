#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace tessarune {

// The hidden folder in an export's destination that the frames are copied into before it takes the
// name "frames": ".frames." and the six letters or digits that mkdtemp puts in. It is marked as the
// export's own (a small file inside) before the first frame goes in, and locked while it exists
// under its hidden name, so that another export never takes it for a leftover. Unless it was
// published, it is removed with its contents when the object goes. Every failure throws ExportError
// in the user's words; a stop throws ExportCancelled.
//
// Anyone who may write to the destination may rename the folder away meanwhile and put something
// else under its name, a link to a user's folder say. So the folder is written into and emptied
// only through the descriptor held open on it, never by its path, and only what the export made in
// it is removed. Its name is removed or published only while it still names that very folder.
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
    // what had that name. Returns the published folder's path. Fails, leaving "frames" as it was,
    // when the hidden name no longer names this folder.
    std::filesystem::path publish();

    // Removes the temporary frames folders that exports killed while copying left in `destination`,
    // and only those: real folders of that name, held by no running export, either empty or marked
    // and holding nothing else but frame files. Best effort: what cannot be removed stays.
    static void removeLeftovers(const std::filesystem::path& destination);

private:
    void unmark();
    void requireOwnName() const;
    void discard() noexcept;

    std::filesystem::path destination_;
    std::filesystem::path path_;
    std::string name_;                  // the hidden name in the destination
    int destinationFolder_ = -1;        // the destination, open
    int folder_ = -1;                   // the folder, open and locked while it has its hidden name
    bool marked_ = false;               // the mark was created in it
    std::vector<std::string> written_;  // the frame files created in it
    bool published_ = false;
};

}  // namespace tessarune
