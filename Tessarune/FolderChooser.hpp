#pragma once

#include <QString>
#include <filesystem>
#include <optional>

class QWidget;

namespace tessarune {

// Asks the user for a folder. Tests put a scripted chooser in place of the dialog.
class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    // A modal chooser of folders (not files) that may create folders, with `prompt` on its
    // accepting button; none when the user cancels.
    virtual std::optional<std::filesystem::path> chooseFolder(QWidget* parent, const QString& prompt) = 0;
};

// The platform's folder dialog.
class DialogFolderChooser final : public FolderChooser {
public:
    std::optional<std::filesystem::path> chooseFolder(QWidget* parent, const QString& prompt) override;
};

}  // namespace tessarune
