#pragma once

#include <QWidget>

namespace tessarune {

class AppModel;

// The content of the application's main window: banners, preview, status column, control bar,
// plot and messages; opens the export sheet and the safety help when their notifications arrive
// (AppNotifications) and turns Escape into a request to stop. The window around it (title, minimum
// size, menus, quitting) belongs to the application.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(AppModel& model, QWidget* parent = nullptr);
    ~MainWindow() override;

private:
    AppModel& model_;
};

}  // namespace tessarune
