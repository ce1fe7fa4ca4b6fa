#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "Tessarune/ExportSheet.hpp"
#include "session/SessionSnapshot.hpp"

class QLabel;
class QPushButton;
class QScrollArea;
class QShortcut;

namespace tessarune {

class AppModel;
class ControlBar;
class ErrorPlot;
class MessagesView;
class PreviewView;
class StatusPanel;
class StopButton;

// The orange strip at the top of the main window while the sky is bright (twilight or daylight).
class SunSafetyBanner : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* text =
        "Daylight: never point the telescope or guide scope near the Sun. Tessarune does not move the mount, "
        "but you must keep the Sun out of the field.";

    explicit SunSafetyBanner(QWidget* parent = nullptr);
};

// The "Safety Limitations" sheet: what software cannot guarantee, and the Sun-safety reminder.
// OK (also Return) closes it.
class SafetyHelpView : public QDialog {
    Q_OBJECT

public:
    explicit SafetyHelpView(QWidget* parent = nullptr);

    // The five texts, in the order shown.
    static QStringList texts();
    QPushButton* okButton() const { return ok_; }

private:
    QPushButton* ok_ = nullptr;
};

// The strip that says the camera is simulated or replayed and that frames are being recorded.
// Yellow (85 %) only while simulated; a hardware camera that records shows only the red "REC".
class ModeBanner : public QWidget {
    Q_OBJECT

public:
    explicit ModeBanner(QWidget* parent = nullptr);

    // Shows what `snapshot` says; hidden when there is nothing to say.
    void present(const std::optional<SessionSnapshot>& snapshot);
    bool isTinted() const { return tinted_; }

    // "REPLAY — recorded frames, no hardware" once a replayed frame has arrived, else "SIMULATION —
    // no hardware is being controlled".
    static QString modeText(const SessionSnapshot& snapshot);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool tinted_ = false;
    QWidget* mode_ = nullptr;
    QLabel* modeText_ = nullptr;
    QWidget* rec_ = nullptr;
};

// The content of the application's main window: banners, preview, status column, control bar,
// plot and messages; opens the export sheet and the safety help when their notifications arrive
// (AppNotifications) and turns Escape into a request to stop. The window around it (title, minimum
// size, menus, quitting) belongs to the application.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(AppModel& model, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The sheets while they are presented (null otherwise).
    ExportSheet* exportSheet() const { return exportSheet_; }
    SafetyHelpView* safetyHelp() const { return safetyHelp_; }
    bool showsExport() const { return exportSheet_ != nullptr; }
    bool showsSafety() const { return safetyHelp_ != nullptr; }

    SunSafetyBanner* sunSafetyBanner() const { return sunBanner_; }
    ModeBanner* modeBanner() const { return modeBanner_; }
    ControlBar* controlBar() const { return controlBar_; }

private:
    void sync();
    void notified(const QString& name);
    void presentExport();
    void presentSafety();

    AppModel& model_;
    SunSafetyBanner* sunBanner_ = nullptr;
    ModeBanner* modeBanner_ = nullptr;
    PreviewView* preview_ = nullptr;
    StopButton* stop_ = nullptr;
    StatusPanel* status_ = nullptr;
    ControlBar* controlBar_ = nullptr;
    ErrorPlot* plot_ = nullptr;
    MessagesView* messages_ = nullptr;
    QShortcut* escape_ = nullptr;
    QPointer<ExportSheet> exportSheet_;
    QPointer<SafetyHelpView> safetyHelp_;
};

}  // namespace tessarune
