/*
 * Shows the platform's folder dialog without blocking and hands the outcome to the callback when
 * the dialog finishes, with no folder on cancel or an empty pick.
 */
#include "Tessarune/FolderChooser.hpp"

#include <QFileDialog>

#include "Tessarune/ViewKit.hpp"

namespace tessarune {

void DialogFolderChooser::chooseFolder(QWidget* parent, const QString& prompt, Chosen chosen) {
    auto* dialog = new QFileDialog(parent);
    dialog->setObjectName(QStringLiteral("folderChooser"));
    // The dialog deletes itself once closed, and the connection below ends with it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setOption(QFileDialog::ReadOnly, false);  // folders may be created
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, prompt);
    // The callback is moved into the lambda, and the dialog is the connection's context, so both
    // live exactly as long as the dialog.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
        std::optional<std::filesystem::path> folder;
        const QStringList picked = dialog->selectedFiles();
        // A cancel or an empty first entry leaves `folder` empty, so `chosen` receives no path.
        if (result == QDialog::Accepted && !picked.isEmpty() && !picked.front().isEmpty()) {
            folder = std::filesystem::path(picked.front().toStdString());
        }
        if (chosen) chosen(folder);
    });
    presentWithoutBlocking(dialog);
}

}  // namespace tessarune
