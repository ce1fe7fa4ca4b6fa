#pragma once

#include <QDialog>
#include <memory>
#include <optional>
#include <string>

#include "Tessarune/FolderChooser.hpp"
#include "session_log/SessionRetention.hpp"

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace tessarune {

class AppModel;

// The sheet that exports one recorded session: the sessions in a table, whether the recorded
// frames go along, a destination folder from the chooser, and the status line of the export.
// The export runs off the main thread; meanwhile "Export…" and "Refresh" wait, and closing the
// sheet does not stop it.
class ExportSheet : public QDialog {
    Q_OBJECT

public:
    // `chooser` asks for the destination (the platform's dialog when none is given).
    explicit ExportSheet(AppModel& model, std::unique_ptr<FolderChooser> chooser = {}, QWidget* parent = nullptr);
    ~ExportSheet() override;

    const std::optional<std::string>& selection() const { return selection_; }
    const std::optional<QString>& result() const { return result_; }
    bool isExporting() const { return exporting_; }

    // The texts of one table row, column by column.
    static QStringList rowTexts(const SessionInfo& session, bool current, const QLocale& locale);
    // "h:mm:ss" of the span between the dates; "—" without both, or when the end comes first.
    static QString durationText(const std::optional<Date>& start, const std::optional<Date>& end);

public slots:
    // "Export…": asks for a folder and starts the export of the selected session.
    void exportSelected();
    // "Refresh": reads the recorded sessions again (not while an export runs).
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void writeTable();
    void writeControls();
    void exportFinished(const QString& line);

    AppModel& model_;
    std::unique_ptr<FolderChooser> chooser_;
    std::optional<std::string> selection_;
    std::optional<QString> result_;
    bool exporting_ = false;
    bool choosing_ = false;  // the folder chooser is open

    QTableWidget* table_ = nullptr;
    QCheckBox* includeFrames_ = nullptr;
    QLabel* resultLabel_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* close_ = nullptr;
    QPushButton* export_ = nullptr;
};

}  // namespace tessarune
