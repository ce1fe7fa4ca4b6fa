/*
 * Builds the camera "Control" block of exposure and gain editors and keeps it in step with the
 * model's session snapshot. Each user act on a field, stepper, slider or range picker goes to
 * CameraControlState, which returns an Outcome. handle() sends any settings that Outcome carries
 * as an intent, may schedule a later resync, and then rewrites the widgets. writeValues draws only
 * from the edited state and writeChrome mostly from the snapshot, so the chrome can be refreshed
 * without touching what the user is editing. A snapshot change reloads the edited values only when
 * the displayed settings or the camera limits differ from those last seen.
 */
#include "Tessarune/CameraControlPanel.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/AutoSettingsPopover.hpp"
#include "Tessarune/ViewKit.hpp"
#include "core/Format.hpp"

namespace tessarune {

namespace {

// The fixed width lines up the Exposure and Gain fields, which sit in separate layouts (a grid and
// a row), so both start at the same x.
QLabel* rowTitle(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFixedWidth(62);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setTone(label, Tone::secondary);
    return label;
}

// Each automatic flag box reads "Auto"; only the object name tells the exposure box from the gain
// box.
QCheckBox* autoToggle(const QString& name, QWidget* parent) {
    auto* box = new QCheckBox("Auto", parent);
    box->setObjectName(name);
    return box;
}

}  // namespace

// An empty `now` is replaced by a lambda over Clock::now, so now_ is always callable from the
// handlers below, which pass it into every state call that takes a time.
CameraControlPanel::CameraControlPanel(AppModel& model, QWidget* parent, Now now)
    : QWidget(parent), model_(model), now_(now ? std::move(now) : Now([] { return Clock::now(); })) {
    setObjectName("cameraControlPanel");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    section_ = new Section("Control", this);
    section_->setObjectName("controlSection");
    outer->addWidget(section_);

    // 1. Exposure row. Title, field, stepper and unit with the range picker make more than the
    // status column's width, so the picker takes a second line, under the field.
    exposureRow_ = new QWidget(section_);
    exposureRow_->setObjectName("exposureRow");
    auto* exposureLayout = new QGridLayout(exposureRow_);
    exposureLayout->setContentsMargins(0, 0, 0, 0);
    exposureLayout->setVerticalSpacing(4);
    exposureLayout->addWidget(rowTitle("Exposure", exposureRow_), 0, 0);
    exposureField_ = new IntegerField(exposureRow_);
    exposureField_->setObjectName("exposureField");
    exposureField_->setFixedWidth(64);
    exposureLayout->addWidget(exposureField_, 0, 1);
    exposureStepper_ = new Stepper(exposureRow_);
    exposureStepper_->setObjectName("exposureStepper");
    exposureLayout->addWidget(exposureStepper_, 0, 2);
    exposureUnit_ = new QLabel(exposureRow_);
    exposureUnit_->setObjectName("exposureUnit");
    setTone(exposureUnit_, Tone::secondary);
    exposureLayout->addWidget(exposureUnit_, 0, 3);
    // The empty stretching column 4 takes up the spare width, so the field, stepper and unit stay
    // packed to the left.
    exposureLayout->setColumnStretch(4, 1);
    rangePicker_ = new QComboBox(exposureRow_);
    rangePicker_->setObjectName("exposureRange");
    rangePicker_->setFixedWidth(118);
    takeWheelOnlyWithFocus(rangePicker_);
    // Row 1, spanning columns 1 to 4 and aligned left, puts the picker directly under the field
    // rather than under the title.
    exposureLayout->addWidget(rangePicker_, 1, 1, 1, 4, Qt::AlignLeft);
    section_->addContent(exposureRow_);

    // 2. Exposure slider row.
    auto* exposureSliderRow = new QWidget(section_);
    auto* exposureSliderLayout = new QHBoxLayout(exposureSliderRow);
    exposureSliderLayout->setContentsMargins(0, 0, 0, 0);
    exposureSlider_ = new RealSlider(exposureSliderRow);
    exposureSlider_->setObjectName("exposureSlider");
    exposureSliderLayout->addWidget(exposureSlider_, 1);
    exposureAuto_ = autoToggle("exposureAuto", exposureSliderRow);
    exposureSliderLayout->addWidget(exposureAuto_);
    section_->addContent(exposureSliderRow);

    // 3. Gain row.
    gainRow_ = new QWidget(section_);
    gainRow_->setObjectName("gainRow");
    auto* gainLayout = new QHBoxLayout(gainRow_);
    gainLayout->setContentsMargins(0, 0, 0, 0);
    gainLayout->addWidget(rowTitle("Gain", gainRow_));
    gainField_ = new IntegerField(gainRow_);
    gainField_->setObjectName("gainField");
    gainField_->setFixedWidth(64);
    gainLayout->addWidget(gainField_);
    gainStepper_ = new Stepper(gainRow_);
    gainStepper_->setObjectName("gainStepper");
    gainLayout->addWidget(gainStepper_);
    gainLayout->addStretch(1);
    section_->addContent(gainRow_);

    // 4. Gain slider row.
    auto* gainSliderRow = new QWidget(section_);
    auto* gainSliderLayout = new QHBoxLayout(gainSliderRow);
    gainSliderLayout->setContentsMargins(0, 0, 0, 0);
    gainSlider_ = new RealSlider(gainSliderRow);
    gainSlider_->setObjectName("gainSlider");
    gainSliderLayout->addWidget(gainSlider_, 1);
    gainAuto_ = autoToggle("gainAuto", gainSliderRow);
    gainSliderLayout->addWidget(gainAuto_);
    autoSettingsButton_ = new QToolButton(gainSliderRow);
    autoSettingsButton_->setObjectName("autoSettingsButton");
    autoSettingsButton_->setAutoRaise(true);
    autoSettingsButton_->setToolTip("Auto settings");
    // The icon is sized to the line height of the title2 font, so the button follows that text
    // style rather than a fixed pixel size.
    const int iconSize = QFontMetrics(fontFor(TextStyle::title2)).height();
    autoSettingsButton_->setIconSize(QSize(iconSize, iconSize));
    setSymbol(autoSettingsButton_, "ellipsis.circle.fill");
    gainSliderLayout->addWidget(autoSettingsButton_);
    section_->addContent(gainSliderRow);

    // 5, 6. Status lines.
    autoStatus_ = new QLabel(section_);
    autoStatus_->setObjectName("autoStatus");
    autoStatus_->setWordWrap(true);
    setTextStyle(autoStatus_, TextStyle::caption);
    section_->addContent(autoStatus_);
    staleWarning_ = new QLabel(section_);
    staleWarning_->setObjectName("staleWarning");
    staleWarning_->setWordWrap(true);
    setTextStyle(staleWarning_, TextStyle::caption);
    setTone(staleWarning_, Tone::orange);
    section_->addContent(staleWarning_);

    // The user's acts only.
    connect(exposureField_, &IntegerField::committed, this, [this](std::int64_t typed) {
        // The typed value goes to the state together with the current snapshot and time; the
        // Outcome decides whether anything is sent.
        handle(state_.commitExposureField(typed, snapshot(), now_()));
    });
    // A rejected entry rewrites the fields from state_, so the field shows the last accepted value
    // again instead of the text that was refused.
    connect(exposureField_, &IntegerField::rejected, this, [this] { writeValues(); });
    connect(exposureStepper_, &Stepper::incremented, this, [this] { handle(state_.stepExposure(+1, snapshot(), now_())); });
    connect(exposureStepper_, &Stepper::decremented, this, [this] { handle(state_.stepExposure(-1, snapshot(), now_())); });
    connect(rangePicker_, &QComboBox::activated, this, [this](int index) {
        // The item data holds the range id, which writeValues stored when it filled the picker.
        handle(state_.rangePicked(rangePicker_->itemData(index).toString().toStdString(), snapshot(), now_()));
    });
    // Pressing marks a drag in the state; while draggingExposure is set, writeValues leaves the
    // slider where the user holds it.
    connect(exposureSlider_, &QSlider::sliderPressed, this, [this] { handle(state_.exposureSliderPressed()); });
    connect(exposureSlider_, &RealSlider::realMoved, this,
            [this](double fraction) { handle(state_.exposureSliderMoved(fraction, snapshot(), now_())); });
    connect(exposureSlider_, &QSlider::sliderReleased, this, [this] {
        // The slider's final position is copied into the state before the release is handled, so
        // the release works from where the slider actually stopped, not only from the last move
        // the state saw.
        state_.exposureSlider = exposureSlider_->realValue();
        handle(state_.exposureSliderReleased(snapshot(), now_()));
    });
    // Moved by a key, a notch or a click on the track: sent at once, like the end of a drag.
    connect(exposureSlider_, &RealSlider::stepped, this, [this](double fraction) {
        // Press and release are wrapped around the new value, so a single step takes the same path
        // as a whole drag.
        handle(state_.exposureSliderPressed());
        state_.exposureSlider = fraction;
        handle(state_.exposureSliderReleased(snapshot(), now_()));
    });
    connect(gainSlider_, &RealSlider::stepped, this, [this](double value) {
        handle(state_.gainSliderPressed());
        // The real slider value is rounded half away from zero to an integer gain: 12.5 becomes 13
        // and -2.5 becomes -3.
        state_.gainValue = roundHalfAwayFromZeroToInt64(value);
        handle(state_.gainSliderReleased(snapshot(), now_()));
    });
    connect(gainField_, &IntegerField::committed, this,
            [this](std::int64_t typed) { handle(state_.commitGainField(typed, snapshot(), now_())); });
    connect(gainField_, &IntegerField::rejected, this, [this] { writeValues(); });
    connect(gainStepper_, &Stepper::incremented, this, [this] { handle(state_.stepGain(+1, snapshot(), now_())); });
    connect(gainStepper_, &Stepper::decremented, this, [this] { handle(state_.stepGain(-1, snapshot(), now_())); });
    connect(gainSlider_, &QSlider::sliderPressed, this, [this] { handle(state_.gainSliderPressed()); });
    connect(gainSlider_, &RealSlider::realMoved, this,
            [this](double value) { handle(state_.gainSliderMoved(value, snapshot(), now_())); });
    connect(gainSlider_, &QSlider::sliderReleased, this, [this] { handle(state_.gainSliderReleased(snapshot(), now_())); });
    connect(exposureAuto_, &QCheckBox::clicked, this, [this](bool on) {
        // The intent carries the snapshot's whole automatic-exposure settings with only the
        // exposure flag changed; the gain box below uses the same intent kind with only the gain
        // flag changed.
        model_.send(UserIntent::setAutoExposure(CameraControlState::withExposureAuto(snapshot(), on)));
        writeChrome();  // the box shows the new value once a snapshot reports it
    });
    connect(gainAuto_, &QCheckBox::clicked, this, [this](bool on) {
        model_.send(UserIntent::setAutoExposure(CameraControlState::withGainAuto(snapshot(), on)));
        writeChrome();
    });
    connect(autoSettingsButton_, &QToolButton::clicked, this, &CameraControlPanel::openAutoSettings);

    // Every snapshot change goes through snapshotChanged, which decides between a full resync and
    // a chrome-only refresh.
    connect(&model_, &AppModel::snapshotChanged, this, &CameraControlPanel::snapshotChanged);

    // The seen settings and limits are seeded before the first sync, so a later snapshot carrying
    // the same data refreshes only the chrome.
    seenSettings_ = CameraControlState::displayedSettings(snapshot());
    seenLimits_ = snapshot() ? snapshot()->cameraLimits : std::nullopt;
    syncFromSnapshot();
}

CameraControlPanel::~CameraControlPanel() = default;

// Null when the model holds no snapshot yet; the callers here pass that null straight on to the
// state helpers.
const SessionSnapshot* CameraControlPanel::snapshot() const {
    const std::optional<SessionSnapshot>& s = model_.snapshot();
    return s ? &*s : nullptr;
}

// Every show reloads the state and both write passes from the current snapshot.
void CameraControlPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    syncFromSnapshot();
}

void CameraControlPanel::syncFromSnapshot() {
    // The state is reloaded first because writeValues and writeChrome both read from it.
    state_.syncFromSnapshot(snapshot());
    writeValues();
    writeChrome();
}

void CameraControlPanel::snapshotChanged() {
    // Follow the camera when its shown settings or its limits change.
    std::optional<CameraSettings> shown = CameraControlState::displayedSettings(snapshot());
    std::optional<CameraLimits> limits = snapshot() ? snapshot()->cameraLimits : std::nullopt;
    // For example, a snapshot that changes only a status line leaves both shown settings and
    // limits equal, so follow is false and only writeChrome runs, leaving the fields as the user
    // has them.
    const bool follow = seenSettings_ != shown || seenLimits_ != limits;
    seenSettings_ = shown;
    seenLimits_ = limits;
    if (follow) {
        syncFromSnapshot();
    } else {
        writeChrome();
    }
}

void CameraControlPanel::handle(const CameraControlState::Outcome& outcome) {
    // Any settings the state produced are sent at once as an apply-settings intent; an Outcome
    // with nothing to send changes only the widgets.
    if (outcome.send) model_.send(UserIntent::applyCameraSettings(*outcome.send));
    if (outcome.syncLater) {
        // The zero-delay timer runs the resync after the current event has finished, from whatever
        // snapshot is current then; with this as context it is dropped if the panel is destroyed
        // first.
        QTimer::singleShot(0, this, [this] { syncFromSnapshot(); });
    }
    writeValues();
    writeChrome();
}

void CameraControlPanel::writeValues() {
    const SessionSnapshot* s = snapshot();
    exposureField_->setValue(state_.exposureValue);
    gainField_->setValue(state_.gainValue);
    exposureUnit_->setText(QString::fromStdString("(" + state_.unitSymbol(s) + ")"));

    // The picker is refilled only when the id list differs in count or order from its items, so an
    // unchanged list keeps its current entries.
    const std::vector<ExposureRange> ranges = CameraControlState::ranges(s);
    quietly(rangePicker_, [&] {
        bool same = rangePicker_->count() == static_cast<int>(ranges.size());
        for (int i = 0; same && i < rangePicker_->count(); ++i) {
            same = rangePicker_->itemData(i).toString().toStdString() == ranges[i].id();
        }
        if (!same) {
            rangePicker_->clear();
            for (const ExposureRange& r : ranges) {
                const QString id = QString::fromStdString(r.id());
                rangePicker_->addItem(id, id);
            }
        }
        // Index -1 leaves no current item when the state has no range id or the id is not among
        // the items.
        int index = -1;
        if (state_.rangeID) index = rangePicker_->findData(QString::fromStdString(*state_.rangeID));
        rangePicker_->setCurrentIndex(index);
    });

    // A slider the user holds is left where the user has it.
    if (!state_.draggingExposure) exposureSlider_->setRealValue(state_.exposureSlider);
    // The gain range is set on every write and before the value, so the value is placed within the
    // camera's current limits.
    const ClosedRange<double> gainRange = CameraControlState::gainRange(s);
    gainSlider_->setRealRange(gainRange.lowerBound, gainRange.upperBound);
    if (!state_.draggingGain) gainSlider_->setRealValue(static_cast<double>(state_.gainValue));
}

void CameraControlPanel::writeChrome() {
    const SessionSnapshot* s = snapshot();
    // A row and its slider are disabled when editing is not allowed or that setting is automatic;
    // the Auto boxes depend only on canEdit.
    const bool canEdit = CameraControlState::canEdit(s);
    const AutoExposureSettings automatic = CameraControlState::shownAutoSettings(s);
    exposureRow_->setEnabled(canEdit && !automatic.exposureAuto);
    exposureSlider_->setEnabled(canEdit && !automatic.exposureAuto);
    gainRow_->setEnabled(canEdit && !automatic.gainAuto);
    gainSlider_->setEnabled(canEdit && !automatic.gainAuto);
    exposureAuto_->setEnabled(canEdit);
    gainAuto_->setEnabled(canEdit);
    // With no snapshot both boxes are unchecked whatever the shown automatic settings say.
    quietly(exposureAuto_, [&] { exposureAuto_->setChecked(s && automatic.exposureAuto); });
    quietly(gainAuto_, [&] { gainAuto_->setChecked(s && automatic.gainAuto); });
    // The button stays enabled unless a snapshot reports that the camera does not support
    // settings; with no snapshot it is enabled.
    autoSettingsButton_->setEnabled(!(s && !s->cameraSupportsSettings));

    // The line is shown only when there is one to show; otherwise it is cleared and hidden so it
    // takes no space.
    if (std::optional<CameraStatusLine> line = CameraStatusLine::automatic(s)) {
        autoStatus_->setText(QString::fromStdString(line->text));
        setTone(autoStatus_, line->tone == CameraStatusLine::Tone::orange ? Tone::orange : Tone::secondary);
        autoStatus_->setVisible(true);
    } else {
        autoStatus_->clear();
        autoStatus_->setVisible(false);
    }
    // The stale-exposure warning follows the same rule: shown with its text when there is one,
    // cleared and hidden otherwise.
    if (std::optional<std::string> stale = CameraStatusLine::staleExposure(s)) {
        staleWarning_->setText(QString::fromStdString(*stale));
        staleWarning_->setVisible(true);
    } else {
        staleWarning_->clear();
        staleWarning_->setVisible(false);
    }
}

void CameraControlPanel::openAutoSettings() {
    // At most one popover exists at a time; a click while one is open does nothing.
    if (popover_) return;
    popover_ = new AutoSettingsPopover(model_, this);
    connect(popover_, &AutoSettingsPopover::closed, this, [this] {
        // deleteLater rather than delete, since closed comes from the popover itself; clearing the
        // pointer lets the next click open a new one.
        if (popover_) popover_->deleteLater();
        popover_ = nullptr;
    });
    placePopup(popover_, autoSettingsButton_);
    popover_->show();
}

}  // namespace tessarune
