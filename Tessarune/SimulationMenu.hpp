#pragma once

#include <QMenu>

class QAction;
class QActionGroup;

namespace tessarune {

class AppModel;

// The "Simulation" menu: the scenario of the simulated camera with its summary, and the recorded
// session that the replay camera plays back. It keeps nothing: the choices live in the model.
class SimulationMenu : public QMenu {
    Q_OBJECT

public:
    explicit SimulationMenu(AppModel& model, QWidget* parent = nullptr);

    QMenu* scenarioMenu() const { return scenarioMenu_; }
    QAction* summaryAction() const { return summary_; }
    QMenu* replayMenu() const { return replayMenu_; }

private:
    void writeScenario();
    void writeSessions();

    AppModel& model_;
    QMenu* scenarioMenu_ = nullptr;
    QActionGroup* scenarioGroup_ = nullptr;
    QAction* summary_ = nullptr;
    QMenu* replayMenu_ = nullptr;
};

}  // namespace tessarune
