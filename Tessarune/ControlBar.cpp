#include "Tessarune/ControlBar.hpp"

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/PanelStyle.hpp"
#include "Tessarune/SimulationMenu.hpp"
#include "Tessarune/ViewKit.hpp"
#include "Tessarune/model/ControlAvailability.hpp"
#include "Tessarune/model/PanelData.hpp"

namespace tessarune {

namespace {

// A sunken vertical line of the given height, used to separate groups of controls in the bar.
QFrame* verticalDivider(QWidget* parent, int height) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setFixedHeight(height);
    return line;
}

// The filled, accent-coloured style of the button that moves the session on; ordinary otherwise.
void setProminent(QPushButton* button, bool prominent) {
    // Nothing is done when the stored property already equals the request; the isValid check makes
    // the very first call always apply a palette.
    if (button->property("prominent").toBool() == prominent && button->property("prominent").isValid()) return;
    // A fresh default palette is used, so turning prominence off returns the button to default
    // colours. When it is on, Button and ButtonText take the Highlight pair for the active and
    // inactive groups only.
    QPalette palette = QPalette();
    if (prominent) {
        const QColor accent = palette.color(QPalette::Active, QPalette::Highlight);
        const QColor text = palette.color(QPalette::Active, QPalette::HighlightedText);
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            palette.setColor(group, QPalette::Button, accent);
            palette.setColor(group, QPalette::ButtonText, text);
        }
    }
    button->setPalette(palette);
    button->setProperty("prominent", prominent);
}

}  // namespace

// Every widget is created once here; sync and writeConnectMenu later change only their state, text
// and menu items.
ControlBar::ControlBar(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("controlBar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(10);
    layout->setAlignment(Qt::AlignVCenter);

    // Connection: the "Connect" menu and the simulation menu, or "Disconnect".
    connectMenu_ = new QMenu(QStringLiteral("Connect"), this);
    connectMenu_->setObjectName(QStringLiteral("connectMenu"));
    connectButton_ = new QToolButton(this);
    connectButton_->setObjectName(QStringLiteral("connectMenuButton"));
    connectButton_->setText(QStringLiteral("Connect"));
    connectButton_->setToolTip(QString::fromUtf8(controlbar::connectTooltip));
    connectButton_->setMenu(connectMenu_);
    // InstantPopup opens the menu on any click, so the button has no action of its own apart from
    // the menu.
    connectButton_->setPopupMode(QToolButton::InstantPopup);
    connectButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    layout->addWidget(connectButton_);

    // The simulation menu is built from the model, and its button takes the menu's title as its
    // text.
    simulationMenu_ = new SimulationMenu(model_, this);
    simulationButton_ = new QToolButton(this);
    simulationButton_->setObjectName(QStringLiteral("simulationMenuButton"));
    simulationButton_->setText(simulationMenu_->title());
    simulationButton_->setMenu(simulationMenu_);
    simulationButton_->setPopupMode(QToolButton::InstantPopup);
    layout->addWidget(simulationButton_);

    disconnect_ = new QPushButton(QStringLiteral("Disconnect"), this);
    disconnect_->setObjectName(QStringLiteral("disconnectButton"));
    connect(disconnect_, &QPushButton::clicked, this, [this] { model_.send(UserIntent::disconnect()); });
    layout->addWidget(disconnect_);

    layout->addWidget(verticalDivider(this, 20));

    workflow_ = new QPushButton(this);
    workflow_->setObjectName(QStringLiteral("workflowButton"));
    connect(workflow_, &QPushButton::clicked, this, &ControlBar::pressWorkflow);
    layout->addWidget(workflow_);

    // "More": the separate steps.
    moreMenu_ = new QMenu(QStringLiteral("More"), this);
    moreMenu_->setObjectName(QStringLiteral("moreMenu"));
    moreMenu_->setToolTipsVisible(false);
    // Adds a titled action to "More" and gives it an object name, so each item can be found by
    // name.
    auto item = [this](const char* name, const QString& title) {
        QAction* action = moreMenu_->addAction(title);
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };
    stopPreview_ = item("stopPreview", QStringLiteral("Stop Preview"));
    connect(stopPreview_, &QAction::triggered, this, [this] { model_.send(UserIntent::stopPreview()); });
    startPreview_ = item("startPreview", QStringLiteral("Start Preview"));
    connect(startPreview_, &QAction::triggered, this, [this] { model_.send(UserIntent::startPreview()); });
    stopDetecting_ = item("stopDetecting", QStringLiteral("Stop Detecting"));
    connect(stopDetecting_, &QAction::triggered, this, [this] { model_.send(UserIntent::disableDetection()); });
    detectMoon_ = item("detectMoon", QStringLiteral("Detect the Moon"));
    connect(detectMoon_, &QAction::triggered, this, [this] { model_.send(UserIntent::enableDetection()); });
    moreMenu_->addSeparator();
    targetCurrent_ = item("setTargetCurrent", QStringLiteral("Set Target to Current Lunar Position"));
    connect(targetCurrent_, &QAction::triggered, this,
            [this] { requestTarget(TargetChoice::currentLunarCenter()); });
    targetImageCenter_ = item("setTargetImageCenter", QStringLiteral("Set Target to Image Center"));
    connect(targetImageCenter_, &QAction::triggered, this, [this] { requestTarget(TargetChoice::imageCenter()); });
    resetTarget_ = item("resetTarget", QStringLiteral("Reset Target"));
    connect(resetTarget_, &QAction::triggered, this, [this] { model_.send(UserIntent::resetTarget()); });
    QAction* tip = item("targetTip", QStringLiteral("Tip: click the preview to place the target."));
    // Disabled so it reads as a hint and cannot be triggered.
    tip->setEnabled(false);
    moreMenu_->addSeparator();
    calibrateOnly_ = item("calibrateOnly", QStringLiteral("Calibrate Only"));
    connect(calibrateOnly_, &QAction::triggered, this, &ControlBar::pressCalibrateOnly);

    moreButton_ = new QToolButton(this);
    moreButton_->setObjectName(QStringLiteral("moreMenuButton"));
    moreButton_->setText(QStringLiteral("More"));
    moreButton_->setToolTip(QString::fromUtf8(controlbar::moreTooltip));
    moreButton_->setMenu(moreMenu_);
    moreButton_->setPopupMode(QToolButton::InstantPopup);
    moreButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setSymbol(moreButton_, QStringLiteral("ellipsis.circle"));
    layout->addWidget(moreButton_);

    layout->addStretch(1);

    auto* testPulse = new QLabel(QStringLiteral("Test pulse"), this);
    testPulse->setObjectName(QStringLiteral("testPulseLabel"));
    setTone(testPulse, Tone::secondary);
    layout->addWidget(testPulse);
    // One button per guide direction, stored in pulses_ at the direction's index so sync can reach
    // each one again.
    for (GuideDirection direction : allGuideDirections) {
        // The letter's length is passed explicitly, so its text need not end in a terminator.
        const QString title = QString::fromLatin1(letter(direction).data(), static_cast<qsizetype>(letter(direction).size()));
        auto* button = new QPushButton(title, this);
        button->setObjectName(QStringLiteral("pulse") + title);
        // Sized to the letter rather than to a default button width.
        button->setMinimumWidth(0);
        // Each button gets the width of a "W" plus 24 pixels, so all direction buttons have the
        // same width whatever letter they show.
        button->setFixedWidth(button->fontMetrics().horizontalAdvance(QStringLiteral("W")) + 24);
        connect(button, &QPushButton::clicked, this, [this, direction] { model_.send(UserIntent::manualPulse(direction)); });
        pulses_[static_cast<std::size_t>(direction)] = button;
        layout->addWidget(button);
    }

    recordFrames_ = new QCheckBox(QStringLiteral("Record frames"), this);
    recordFrames_->setObjectName(QStringLiteral("recordFrames"));
    // Only clicks send an intent; sync sets the check state from the snapshot and does not send
    // anything.
    connect(recordFrames_, &QCheckBox::clicked, this,
            [this](bool on) { model_.send(UserIntent::setFrameRecording(on)); });
    layout->addWidget(recordFrames_);

    // The signals are connected before the first writes, so both the menu and the bar start from
    // the model's current data.
    connect(&model_, &AppModel::snapshotChanged, this, &ControlBar::sync);
    connect(&model_, &AppModel::camerasChanged, this, &ControlBar::writeConnectMenu);
    writeConnectMenu();
    sync();
}

ControlBar::~ControlBar() = default;

void ControlBar::sync() {
    using namespace controlbar;
    const std::optional<SessionSnapshot>& snapshot = model_.snapshot();
    // With no snapshot the bar is drawn as disconnected.
    const AppState state = snapshot ? snapshot->state : AppState::disconnected();
    auto qs = [](const std::string& text) { return QString::fromStdString(text); };

    const bool disconnected = state.is<AppState::Disconnected>();
    // Connect and simulation show only when disconnected, and Disconnect only otherwise, so
    // exactly one of the two sets is visible.
    connectButton_->setVisible(disconnected);
    simulationButton_->setVisible(disconnected);
    disconnect_->setVisible(!disconnected);
    const bool canDisconnect = controlEnabled(snapshot, ControlKind::disconnect);
    disconnect_->setEnabled(canDisconnect);
    disconnect_->setToolTip(canDisconnect ? QStringLiteral("Disconnect")
                                          : qs(controlDisabledReason(snapshot, ControlKind::disconnect)));

    // The workflow's governing control decides whether the button is enabled and which reason the
    // tooltip gives when it is not.
    const Workflow w = workflow(snapshot);
    const bool workflowEnabled = sunGatedEnabled(snapshot, w.governing);
    QString title = qs(w.title);
    workflow_->setText(title.replace(QLatin1Char('&'), QStringLiteral("&&")));  // "&" is no mnemonic
    workflow_->setEnabled(workflowEnabled);
    workflow_->setToolTip(workflowEnabled ? qs(w.enabledTooltip) : qs(controlDisabledReason(snapshot, w.governing)));
    // The governing kind's raw value is kept as a dynamic property on the button.
    workflow_->setProperty("governing", QString::fromLatin1(rawValue(w.governing).data(),
                                                            static_cast<qsizetype>(rawValue(w.governing).size())));
    // The button is drawn prominent exactly while it is enabled.
    setProminent(workflow_, workflowEnabled);

    // Each stop/start pair shows exactly one of its two items, chosen by the app state; each
    // item's enabled state is decided separately by its own control kind.
    const MoreItems items = moreItems(state);
    stopPreview_->setVisible(items.stopPreview);
    startPreview_->setVisible(!items.stopPreview);
    stopDetecting_->setVisible(items.stopDetecting);
    detectMoon_->setVisible(!items.stopDetecting);
    stopPreview_->setEnabled(controlEnabled(snapshot, ControlKind::stopPreview));
    startPreview_->setEnabled(controlEnabled(snapshot, ControlKind::startPreview));
    stopDetecting_->setEnabled(controlEnabled(snapshot, ControlKind::disableDetection));
    detectMoon_->setEnabled(controlEnabled(snapshot, ControlKind::enableDetection));
    targetCurrent_->setEnabled(controlEnabled(snapshot, ControlKind::setTargetCurrent));
    targetImageCenter_->setEnabled(controlEnabled(snapshot, ControlKind::setTargetImageCenter));
    resetTarget_->setEnabled(controlEnabled(snapshot, ControlKind::resetTarget));
    // With a valid calibration the same action reads "Recalibrate"; it is gated on sun safety like
    // the workflow button.
    calibrateOnly_->setText(snapshot && snapshot->calibration.isValid ? QStringLiteral("Recalibrate")
                                                                        : QStringLiteral("Calibrate Only"));
    calibrateOnly_->setEnabled(sunGatedEnabled(snapshot, ControlKind::calibrate));

    const bool canPulse = controlEnabled(snapshot, ControlKind::manualPulse);
    // The pulse length is read once and put into each direction's tooltip; disabled buttons show
    // the reason instead.
    const std::int64_t milliseconds = testPulseMilliseconds(snapshot);
    for (GuideDirection direction : allGuideDirections) {
        QPushButton* button = pulses_[static_cast<std::size_t>(direction)];
        button->setEnabled(canPulse);
        button->setToolTip(canPulse ? qs(testPulseTooltip(milliseconds, direction))
                                    : qs(controlDisabledReason(snapshot, ControlKind::manualPulse)));
    }

    // The box follows whether the snapshot reports recording; with no snapshot it is unchecked.
    quietly(recordFrames_, [&] { recordFrames_->setChecked(snapshot && snapshot->isRecordingFrames); });
}

void ControlBar::writeConnectMenu() {
    // The menu is rebuilt from scratch on each camera change, so no stale entries or connections
    // remain.
    connectMenu_->clear();
    for (const CameraDescriptor& camera : model_.cameras()) {
        QString title = QString::fromStdString(camera.model);
        if (camera.isSimulated) title += QStringLiteral(" (simulation)");
        QAction* action = connectMenu_->addAction(title);
        // A notice entry is shown disabled and has no id, so it can never start a connection.
        if (camera.isNotice()) {
            action->setEnabled(false);  // says why cameras may be missing; nothing to connect
            continue;
        }
        action->setData(QString::fromStdString(camera.id));
        // The id is captured by value, so the action still connects the right camera after the
        // model's list changes.
        connect(action, &QAction::triggered, this, [this, id = camera.id] { model_.connectCamera(id); });
    }
    // While searching, "Looking for cameras…" is added even when some cameras are listed; "No
    // cameras found" appears only when the list is empty, so a lone notice entry suppresses it.
    if (model_.camerasSearching()) {
        // The cameras found so far can be connected; more may come.
        QAction* looking = connectMenu_->addAction(QStringLiteral("Looking for cameras…"));
        looking->setObjectName(QStringLiteral("lookingForCameras"));
        looking->setEnabled(false);
    } else if (model_.cameras().empty()) {
        QAction* none = connectMenu_->addAction(QStringLiteral("No cameras found"));
        none->setObjectName(QStringLiteral("noCameras"));
        none->setEnabled(false);
    }
    connectMenu_->addSeparator();
    // Refresh always comes last, after a separator, so it is there even when no cameras are found.
    QAction* refresh = connectMenu_->addAction(QStringLiteral("Refresh"));
    refresh->setObjectName(QStringLiteral("refreshCameras"));
    connect(refresh, &QAction::triggered, this, [this] { model_.refreshCameras(); });
}

void ControlBar::pressWorkflow() {
    // When sun safety is due, the guide action is parked behind the alert instead of running now.
    if (controlbar::sunSafetyDue(model_.snapshot())) {
        parkForSunSafety(SunSafeAction::guide);
        return;
    }
    model_.calibrateAndGuide();
}

void ControlBar::pressCalibrateOnly() {
    if (controlbar::sunSafetyDue(model_.snapshot())) {
        parkForSunSafety(SunSafeAction::calibrate);
        return;
    }
    perform(SunSafeAction::calibrate);
}

// Runs a parked or immediate action: guiding through the model's calibrate-and-guide call,
// calibration by sending a start intent.
void ControlBar::perform(SunSafeAction action) {
    switch (action) {
        case SunSafeAction::guide: model_.calibrateAndGuide(); break;
        case SunSafeAction::calibrate: model_.send(UserIntent::startCalibration()); break;
    }
}

void ControlBar::parkForSunSafety(SunSafeAction action) {
    // The action is stored before the open-alert check, so the latest request is the one run when
    // the alert is answered.
    pendingAfterSunSafety_ = action;
    if (sunSafetyAlert_) return;  // already asking: the new action replaces the parked one
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("sunSafetyAlert"));
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QString::fromUtf8(controlbar::sunSafetyTitle));
    box->setText(QString::fromUtf8(controlbar::sunSafetyTitle));
    box->setInformativeText(QString::fromUtf8(controlbar::sunSafetyMessage));
    box->setTextFormat(Qt::PlainText);
    QPushButton* understand = box->addButton(QStringLiteral("I understand"), QMessageBox::AcceptRole);
    understand->setObjectName(QStringLiteral("iUnderstand"));
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    box->setDefaultButton(understand);
    box->setEscapeButton(cancel);
    // The box deletes itself once closed; sunSafetyAnswered clears the pointer, so no dangling
    // reference is kept.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Answered once the alert has closed; any way out other than "I understand" sends nothing.
    connect(box, &QMessageBox::finished, this, [this, box, understand] {
        sunSafetyAnswered(box->clickedButton() == understand);
    });
    sunSafetyAlert_ = box;
    makeRoomForTitle(box);
    presentWithoutBlocking(box);
}

void ControlBar::sunSafetyAnswered(bool understood) {
    // The parked action is taken and cleared first, so whatever the answer is, nothing stays
    // parked for the next alert.
    const std::optional<SunSafeAction> parked = std::exchange(pendingAfterSunSafety_, std::nullopt);
    sunSafetyAlert_ = nullptr;
    if (!understood) return;
    // The acknowledgement is sent before the parked action, so the action follows it.
    model_.send(UserIntent::acknowledgeSunSafety());
    if (parked) perform(*parked);
}

void ControlBar::requestTarget(TargetChoice choice) {
    const std::optional<SessionSnapshot>& snapshot = model_.snapshot();
    // Only a guiding session asks for confirmation; in any other state, or with no snapshot, the
    // target is set at once.
    if (!snapshot || !snapshot->state.is<AppState::Guiding>()) {
        model_.send(UserIntent::setTarget(choice));
        return;
    }
    confirmTargetChange_ = choice;  // a second choice replaces the parked one
    if (targetConfirmation_) return;
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("confirmTargetChange"));
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(panelstyle::text(changeTargetConfirmation));
    box->setText(panelstyle::text(changeTargetConfirmation));
    // The confirm button has the destructive role, since its title names stopping as part of
    // setting the target.
    QPushButton* set = box->addButton(panelstyle::text(changeTargetAction), QMessageBox::DestructiveRole);
    set->setObjectName(QStringLiteral("setTargetAndStop"));
    // Cancel is also the escape button; any way out other than the set button sends nothing.
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancel"));
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this,
            [this, box, set] { targetConfirmationAnswered(box->clickedButton() == set); });
    targetConfirmation_ = box;
    makeRoomForTitle(box);
    presentWithoutBlocking(box);
}

void ControlBar::targetConfirmationAnswered(bool confirmed) {
    // The parked choice is cleared whatever the answer, and is sent only when the set button was
    // clicked.
    const std::optional<TargetChoice> parked = std::exchange(confirmTargetChange_, std::nullopt);
    targetConfirmation_ = nullptr;
    if (confirmed && parked) model_.send(UserIntent::setTarget(*parked));
}

}  // namespace tessarune
