#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace tessarune {

// Asks the user for a folder. Tests put a scripted chooser in place of the dialog.
class FolderChooser {
public:
    using Chosen = std::function<void(std::optional<std::filesystem::path>)>;

    virtual ~FolderChooser() = default;
    // A chooser of folders (not files) that may create folders, with `prompt` on its accepting
    // button. It blocks no window (STOP stays usable meanwhile); `chosen` runs once, on the main
    // thread, with the folder or with none when the user cancels. It does not run when `parent`
    // goes first.
    virtual void chooseFolder(QWidget* parent, const QString& prompt, Chosen chosen) = 0;
};

// The platform's folder dialog.
class DialogFolderChooser final : public FolderChooser {
public:
    void chooseFolder(QWidget* parent, const QString& prompt, Chosen chosen) override;
};

}  // namespace tessarune
