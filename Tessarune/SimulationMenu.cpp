/*
 * Builds the "Simulation" menu and keeps it in step with the model. Picking a scenario or a
 * recorded session writes that choice into the model, and the model's scenarioChanged and
 * sessionsChanged signals redraw the check marks, the summary line and the session list. The
 * scenario entries come from the built-in list and are made once, at construction. The session
 * entries are rebuilt from scratch whenever they are written again.
 */
#include "Tessarune/SimulationMenu.hpp"

#include <QAction>
#include <QActionGroup>

#include "Tessarune/AppModel.hpp"

namespace tessarune {

SimulationMenu::SimulationMenu(AppModel& model, QWidget* parent) : QMenu("Simulation", parent), model_(model) {
    setObjectName("simulationMenu");

    scenarioMenu_ = addMenu("Scenario");
    scenarioMenu_->setObjectName("scenarioMenu");
    scenarioGroup_ = new QActionGroup(this);
    scenarioGroup_->setExclusive(true);
    for (const SimulationScenario& scenario : SimulationScenario::builtIn()) {
        QAction* action = scenarioMenu_->addAction(QString::fromStdString(scenario.name));
        action->setCheckable(true);
        action->setData(QString::fromStdString(scenario.name));
        scenarioGroup_->addAction(action);
        // The action's data holds the scenario's name, and the scenario is looked up again by that
        // name in the built-in list. If no scenario has that name, the model is left unchanged.
        connect(action, &QAction::triggered, this, [this, action] {
            const std::string name = action->data().toString().toStdString();
            for (const SimulationScenario& s : SimulationScenario::builtIn()) {
                if (s.name == name) {
                    model_.setScenario(s);
                    break;
                }
            }
            // Runs after every click, so the checked entry and the summary show the model's
            // scenario, not just the action that was clicked.
            writeScenario();
        });
    }

    summary_ = addAction(QString());
    summary_->setObjectName("scenarioSummary");
    // Disabled, so the summary reads as plain text and cannot be triggered.
    summary_->setEnabled(false);
    addSeparator();

    replayMenu_ = addMenu("Replay Recorded Session");
    replayMenu_->setObjectName("replayMenu");
    // Each time it opens, the recorded sessions are read again.
    connect(replayMenu_, &QMenu::aboutToShow, this, [this] {
        model_.refreshSessions();
        writeSessions();
    });

    connect(&model_, &AppModel::scenarioChanged, this, &SimulationMenu::writeScenario);
    connect(&model_, &AppModel::sessionsChanged, this, &SimulationMenu::writeSessions);
    // Fills both parts from the model's current state, because the signals only report later
    // changes.
    writeScenario();
    writeSessions();
}

void SimulationMenu::writeScenario() {
    const QString current = QString::fromStdString(model_.scenario().name);
    for (QAction* action : scenarioGroup_->actions()) {
        // The blocker keeps the action from emitting signals while its check mark is rewritten.
        const QSignalBlocker blocker(action);
        action->setChecked(action->data().toString() == current);
    }
    summary_->setText(QString::fromStdString(model_.scenario().summary));
}

void SimulationMenu::writeSessions() {
    // clear removes all entries, and with them the lambdas connected to them, before the list is
    // written again.
    replayMenu_->clear();
    bool any = false;
    for (const SessionInfo& session : model_.sessions()) {
        // A session without frames has nothing to play back, so it gets no entry. For example,
        // sessions with 0 and 120 frames give one entry, "id (120 frames)".
        if (session.frameCount <= 0) continue;
        any = true;
        QAction* action = replayMenu_->addAction(QString::fromStdString(
            session.id + " (" + std::to_string(session.frameCount) + " frames)"));
        action->setData(QString::fromStdString(session.id));
        // The session is captured by value, so the entry still holds it after the model's session
        // list changes.
        connect(action, &QAction::triggered, this, [this, session] {
            model_.setReplaySession(session);
            model_.refreshCameras();  // the replay camera of that session joins the list
        });
    }
    if (!any) {
        QAction* none = replayMenu_->addAction("No sessions with recorded frames");
        none->setEnabled(false);
    }
}

}  // namespace tessarune
