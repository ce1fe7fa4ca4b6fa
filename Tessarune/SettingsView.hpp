#pragma once

// The settings window's content: edits a draft of the guiding configuration, shows every problem
// the configuration's validation finds in it, and sends it whole with "Save". It never changes the
// live configuration itself; the session answers in the main window's message list.
//
// A dialog, so that Return presses "Save" (after the focused field has committed its edit) and
// closing only hides it: the draft lives as long as the view.

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/GuidingConfiguration.hpp"
#include "session/SessionSnapshot.hpp"

namespace tessarune {

class AppModel;
class Section;
class SettingRow;

class SettingsView : public QDialog {
    Q_OBJECT

public:
    static constexpr int fixedWidth = 520;
    static constexpr int fixedHeight = 680;
    static inline const QString lockedFooter = QStringLiteral("Locked while guiding or calibrating.");

    explicit SettingsView(AppModel* model, QWidget* parent = nullptr);
    ~SettingsView() override;

    const GuidingConfiguration& draft() const { return draft_; }
    bool loaded() const { return loaded_; }
    bool showAdvanced() const { return showAdvanced_; }

    // The sentence shown for a problem of the draft.
    static QString problemMessage(const ConfigError& error);

    // --- for tests and accessibility tools ---
    // The section with this title ("Guide Scope", ...); the sections without header are
    // "Advanced" and "Problems".
    Section* section(const QString& title) const;
    // The footer of a section (hidden when the section has none at the moment).
    QLabel* footer(const QString& title) const;
    // The row with this title; null for none.
    SettingRow* row(const QString& title) const;
    // The read-only "Camera Auto" value of the row with this label.
    QLabel* cameraAutoValue(const QString& label) const;
    QToolButton* advancedButton() const { return advancedButton_; }
    // The texts of the red problem rows, in order.
    std::vector<QString> problemTexts() const;
    QPushButton* revertButton() const { return revertButton_; }
    QPushButton* defaultsButton() const { return defaultsButton_; }
    QPushButton* saveButton() const { return saveButton_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Group;

    void build();
    Group& addSection(const QString& title, bool withHeader);
    SettingRow* addRow(Group& group, const QString& title, const QString& help, QWidget* control);
    void addCameraAutoRow(Group& group, const QString& label);
    // Redraws everything derived from the draft and the snapshot.
    void sync();
    void syncProblems(const std::vector<ConfigError>& problems);
    void save();
    const std::optional<SessionSnapshot>& snapshot() const;

    AppModel* model_ = nullptr;
    GuidingConfiguration draft_{};
    bool loaded_ = false;
    bool showAdvanced_ = false;

    std::vector<std::unique_ptr<Group>> groups_;
    std::vector<std::function<void()>> refreshers_;
    std::vector<std::pair<QString, QLabel*>> cameraAutoValues_;
    std::vector<ConfigError> shownProblems_;
    bool firstSync_ = true;
    QVBoxLayout* formLayout_ = nullptr;
    QToolButton* advancedButton_ = nullptr;
    QPushButton* revertButton_ = nullptr;
    QPushButton* defaultsButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
};

}  // namespace tessarune
