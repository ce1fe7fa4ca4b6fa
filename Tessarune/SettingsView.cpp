/*
 * Builds the settings dialog as a scrolling column of titled sections whose controls are bound by
 * reference to a draft configuration that the view owns. Each control's edited signal, model
 * snapshots while the dialog is visible, the buttons and showEvent all lead to sync. sync
 * refreshes every control from the draft, applies the lock, visibility and enablement rules, and
 * validates again. The draft is loaded from the live configuration at the first show that finds a
 * snapshot; Revert and Defaults replace it, and Save sends it as an update intent. Sections, rows
 * and camera-auto labels are found again by their titles.
 */
#include "Tessarune/SettingsView.hpp"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QShowEvent>
#include <QVariant>
#include <utility>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/SettingControls.hpp"
#include "Tessarune/ViewKit.hpp"
#include "Tessarune/model/SettingsConversions.hpp"
#include "session/UserIntent.hpp"

namespace tessarune {

namespace {

// The titles of the sections without a header, for lookups.
const QString advancedTitle = QStringLiteral("Advanced");
const QString problemsTitle = QStringLiteral("Problems");

// Converts the std::string texts of the model and config layers for Qt widgets.
QString qs(const std::string& text) { return QString::fromStdString(text); }

// A plain number row: shows the field and writes any finite entry into it.
NumberField* plainNumber(const QString& unit, double& field) {
    // Both lambdas reference the draft field, so the control shows and edits the draft directly.
    // The setter accepts any finite number and leaves range checks to validate, whose problems
    // appear in the Problems section and disable Save.
    return new NumberField(
        unit, [&field] { return field; },
        [&field](double value) {
            field = value;
            return true;
        });
}

// These bind a Duration draft field the same way; the field's own conversion decides which entries
// are accepted.
MillisecondsField* milliseconds(Duration& field) {
    return new MillisecondsField([&field] { return field; }, [&field](Duration value) { field = value; });
}

SecondsField* seconds(Duration& field) {
    return new SecondsField([&field] { return field; }, [&field](Duration value) { field = value; });
}

}  // namespace

// One section of the form: the kit's titled section, the rows' container (what the lock disables)
// and the footer.
struct SettingsView::Group {
    // The key by which section, footer and the rules in sync find this group.
    QString title;
    Section* section = nullptr;
    // The container of the rows, which sync disables as a whole while settings are locked.
    QWidget* content = nullptr;
    QVBoxLayout* rows = nullptr;
    QLabel* footer = nullptr;
};

// The form is built once; after that, only sync changes what it shows.
SettingsView::SettingsView(AppModel* model, QWidget* parent) : QDialog(parent), model_(model) {
    setWindowTitle("Settings");
    setFixedSize(fixedWidth, fixedHeight);
    build();
    // A hidden window does no work for a snapshot; it catches up when it is shown.
    connect(model_, &AppModel::snapshotChanged, this, [this] {
        // Snapshots that arrive while the dialog is hidden are dropped, not queued; the sync in
        // showEvent picks up the latest one.
        if (isVisible()) sync();
    });
    // This first sync sets visibility, enablement and the problems list before the dialog is first
    // shown.
    sync();
}

SettingsView::~SettingsView() = default;

// Wraps the namespace-level message for a configuration error as a QString.
QString SettingsView::problemMessage(const ConfigError& error) { return qs(tessarune::problemMessage(error)); }

const std::optional<SessionSnapshot>& SettingsView::snapshot() const { return model_->snapshot(); }

// Sections enter the form in call order, which is the order the user sees. Each Group is held
// through unique_ptr, so the returned reference stays valid as groups_ grows.
SettingsView::Group& SettingsView::addSection(const QString& title, bool withHeader) {
    auto group = std::make_unique<Group>();
    group->title = title;
    group->section = new Section(withHeader ? title : QString());
    // The object name is the title, so a section can also be found by name.
    group->section->setObjectName(title);
    // Headerless sections keep their title label but hide it.
    if (!withHeader) group->section->titleLabel()->hide();
    group->content = new QWidget(group->section);
    group->content->setObjectName("rows");
    group->rows = new QVBoxLayout(group->content);
    group->rows->setContentsMargins(0, 0, 0, 0);
    group->rows->setSpacing(6);
    group->section->addContent(group->content);
    group->footer = new QLabel(group->section);
    group->footer->setObjectName("footer");
    group->footer->setWordWrap(true);
    group->footer->setTextFormat(Qt::PlainText);
    setTextStyle(group->footer, TextStyle::caption);
    setTone(group->footer, Tone::secondary);
    // Footers stay hidden until build or sync sets a text and shows them.
    group->footer->hide();
    group->section->addContent(group->footer);
    formLayout_->addWidget(group->section);
    groups_.push_back(std::move(group));
    return *groups_.back();
}

// The row's object name and the control's accessible name are both the title, so rows can be found
// by title and each control is announced with its label. qobject_cast matches subclasses, so
// MillisecondsField and SecondsField take the NumberField branch. Each matched control's edited
// signal reruns sync, and its refresh joins refreshers_; a control of any other type gets neither.
SettingRow* SettingsView::addRow(Group& group, const QString& title, const QString& help, QWidget* control) {
    auto* row = new SettingRow(title, help, control, group.content);
    row->setObjectName(title);
    if (auto* toggle = qobject_cast<Switch*>(control)) {
        toggle->setAccessibleName(title);
        connect(toggle, &Switch::edited, this, &SettingsView::sync);
        refreshers_.push_back([toggle] { toggle->refresh(); });
    } else if (auto* number = qobject_cast<NumberField*>(control)) {
        number->lineEdit()->setAccessibleName(title);
        connect(number, &NumberField::edited, this, &SettingsView::sync);
        refreshers_.push_back([number] { number->refresh(); });
    } else if (auto* slider = qobject_cast<PercentSlider*>(control)) {
        slider->slider()->setAccessibleName(title);
        connect(slider, &PercentSlider::edited, this, &SettingsView::sync);
        refreshers_.push_back([slider] { slider->refresh(); });
    } else if (auto* stepper = qobject_cast<IntStepper*>(control)) {
        stepper->setAccessibleName(title);
        connect(stepper, &IntStepper::edited, this, &SettingsView::sync);
        refreshers_.push_back([stepper] { stepper->refresh(); });
    }
    group.rows->addWidget(row);
    return row;
}

// A read-only row with a title and an empty value label for sync to fill; the pair is kept by
// label for cameraAutoValue.
void SettingsView::addCameraAutoRow(Group& group, const QString& label) {
    auto* row = new QWidget(group.content);
    row->setObjectName(label);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(label, row);
    title->setObjectName("title");
    auto* value = new QLabel(row);
    value->setObjectName("value");
    layout->addWidget(title);
    layout->addStretch(1);
    layout->addWidget(value);
    group.rows->addWidget(row);
    cameraAutoValues_.emplace_back(label, value);
}

// Lays out a scroll area holding the form above a row of buttons, then adds the sections in
// display order. Every getter and setter lambda captures d, an alias for draft_, so edits stay in
// the draft and reach the model only through Save.
void SettingsView::build() {
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("form");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // With horizontal scrolling off, wrapped help and footers must fit the dialog's fixed width.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* form = new QWidget(scroll);
    formLayout_ = new QVBoxLayout(form);
    formLayout_->setSpacing(16);
    scroll->setWidget(form);
    outer->addWidget(scroll, 1);

    GuidingConfiguration& d = draft_;

    Group& scope = addSection("Guide Scope", true);
    addRow(scope, "Aperture",
           "The diameter of the scope or lens your guide camera looks through, as in its name: 30 for a \"30F5\" or "
           "\"30 mm f/5\" guide scope.",
           plainNumber("mm", d.guideAperture));
    addRow(scope, "Focal ratio (F number)",
           "The f-number of the guide scope: 5 for a \"30F5\" or \"30 mm f/5\". If you only know the focal length, "
           "divide it by the aperture. Tessarune uses aperture × focal ratio, with the camera's pixel size, to know how "
           "large the Moon appears, so it does not mistake something else for the Moon.",
           plainNumber("", d.guideFocalRatio));

    Group& hidden = addSection("When the Moon Is Hidden", true);
    addRow(hidden, "Hold position when the Moon is hidden",
           "While guiding, Tessarune learns how fast the Moon drifts in the image. When a cloud hides the Moon, it "
           "keeps cancelling that drift without seeing the Moon, and returns to normal guiding when the Moon is "
           "visible again. It needs about 2 minutes of guiding first. Turn this off to stop guiding whenever the Moon "
           "is lost.",
           new Switch([&d] { return d.coasting.enabled; }, [&d](bool on) { d.coasting.enabled = on; }));
    addRow(hidden, "Stop holding after",
           "The longest time Tessarune keeps moving the mount without seeing the Moon. After this, guiding stops. "
           "Holding is blind, so the error grows the longer the Moon stays hidden.",
           new NumberField(
               "min", [&d] { return shownMinutes(d.coasting.limit); },
               [&d](double minutes) {
                   auto limit = durationFromMinutesEntry(minutes);
                   if (limit) d.coasting.limit = *limit;
                   return limit.has_value();
               }));

    // The headerless Advanced group holds only the button that shows or hides the advanced
    // sections, plus its footer.
    Group& advanced = addSection(advancedTitle, false);
    advancedButton_ = new QToolButton(advanced.content);
    advancedButton_->setObjectName("advanced");
    advancedButton_->setAutoRaise(true);
    advancedButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    advancedButton_->setAccessibleName("Advanced");
    {
        auto* layout = new QHBoxLayout(advancedButton_);
        layout->setContentsMargins(4, 2, 4, 2);
        auto* text = new QLabel("Advanced", advancedButton_);
        text->setObjectName("title");
        // The chevron is decorative: it takes no focus and lets mouse events through, so a click
        // on it lands on the advanced button beneath.
        auto* chevron = new QToolButton(advancedButton_);
        chevron->setObjectName("chevron");
        chevron->setAutoRaise(true);
        chevron->setFocusPolicy(Qt::NoFocus);
        chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
        setTone(chevron, Tone::secondary);
        layout->addWidget(text);
        layout->addStretch(1);
        layout->addWidget(chevron);
        // The minimum height follows the inner layout's size hint so the label and chevron fit
        // inside the button.
        advancedButton_->setMinimumHeight(layout->sizeHint().height());
    }
    advanced.rows->addWidget(advancedButton_);
    advanced.footer->setText(
        "The defaults suit most setups. Change the advanced settings only if guiding misbehaves with your mount.");
    advanced.footer->show();
    // A click only flips the flag; sync applies it to the advanced sections and to the chevron.
    connect(advancedButton_, &QToolButton::clicked, this, [this] {
        showAdvanced_ = !showAdvanced_;
        sync();
    });

    Group& detection = addSection("Moon Detection", true);
    // Confidence covers the whole range from 0 to 1 on the slider.
    addRow(detection, "Detection confidence",
           "How sure Tessarune must be that it has found the Moon before using a frame. Higher values reject doubtful "
           "frames (thin clouds, haze); lower values keep guiding in poor conditions but risk following a false "
           "detection.",
           new PercentSlider(
               0.0, 1.0, [&d] { return d.confidenceThreshold; }, [&d](double v) { d.confidenceThreshold = v; }));
    // The switch is the inverse of moonSizeFromFocalLength. When it is on, sync shows the radius
    // rows and disables aperture and focal ratio.
    addRow(detection, "Set Moon size by hand",
           "Use a Moon radius range in pixels instead of the guide scope's aperture and focal ratio. Only needed when "
           "those are unknown or the camera does not report its pixel size.",
           new Switch([&d] { return !d.moonSizeFromFocalLength; }, [&d](bool byHand) {
               d.moonSizeFromFocalLength = !byHand;
           }));
    addRow(detection, "Smallest Moon size",
           "The smallest Moon radius, in pixels, that counts as the Moon. Set it a little below the Moon's radius in "
           "your camera image.",
           plainNumber("px", d.radiusMin));
    addRow(detection, "Largest Moon size",
           "The largest Moon radius, in pixels, that counts as the Moon. Set it a little above the Moon's radius in "
           "your camera image.",
           plainNumber("px", d.radiusMax));

    Group& guiding = addSection("Guiding", true);
    addRow(guiding, "Ignore drift smaller than",
           "Drift below this distance is treated as noise and not corrected. A larger value makes guiding calmer; a "
           "smaller value makes it tighter but more nervous.",
           plainNumber("px", d.deadbandPixels));
    // Gain starts at 0.05, so the slider cannot set a correction strength of zero.
    addRow(guiding, "Correction strength",
           "How much of the measured drift is corrected each time. 100 % corrects all of it at once; lower values "
           "correct gradually and avoid overshooting.",
           new PercentSlider(
               0.05, 1.0, [&d] { return d.gain; }, [&d](double v) { d.gain = v; }));
    addRow(guiding, "Correct every", "How often a guiding correction is sent to the mount.",
           seconds(d.correctionInterval));
    addRow(guiding, "Wait after each move",
           "After the mount moves, frames taken during this time are ignored so vibrations can settle before the next "
           "measurement.",
           milliseconds(d.settleTime));
    addRow(guiding, "Stop if no new frames for",
           "If the camera delivers no new frame for this long, guiding stops for safety.",
           seconds(d.stalenessThreshold));
    addRow(guiding, "Stop if Moon lost for",
           "If the Moon cannot be found for this long (clouds, obstruction) and its position cannot be held (see When "
           "the Moon Is Hidden), guiding stops. Shorter gaps are ridden out without corrections.",
           seconds(d.detectionLossTolerance));
    addRow(guiding, "Ignore jumps larger than",
           "A sudden position change larger than this between frames is treated as a bad measurement (e.g. a bump or "
           "a false detection) and not corrected.",
           plainNumber("px", d.maxPlausibleJump));

    Group& calibration = addSection("Calibration", true);
    // The stepper keeps new values within 2 to 20; a value already outside that range is brought
    // to the nearer bound by the first step toward it.
    addRow(calibration, "Steps per direction",
           "The maximum number of moves made in each direction while learning how the mount moves the image.",
           new IntStepper(
               2, 20, std::nullopt, [&d] { return d.calibrationStepsPerDirection; },
               [&d](std::int64_t v) { d.calibrationStepsPerDirection = v; }));
    addRow(calibration, "Minimum movement",
           "Calibration fails if the Moon moves less than this in a direction; the measurement would be too "
           "imprecise.",
           plainNumber("px", d.minCalibrationDisplacement));
    addRow(calibration, "Target movement", "A direction is finished early once the Moon has moved this far.",
           plainNumber("px", d.targetCalibrationDisplacement));
    // The threshold is stored as a fraction and entered as a percent, and the conversion may
    // refuse an entry.
    addRow(calibration, "Recalibration warning at",
           "If corrections land off from where calibration predicts by more than this on average, Tessarune warns "
           "that the calibration no longer fits (for example after the mount was moved).",
           new NumberField(
               "%", [&d] { return shownPercent(d.divergenceThreshold); },
               [&d](double percent) {
                   auto fraction = fractionFromPercentEntry(percent);
                   if (fraction) d.divergenceThreshold = *fraction;
                   return fraction.has_value();
               }));
    addRow(calibration, "Corrections to average",
           "How many recent corrections are averaged for the recalibration warning. More corrections make the warning "
           "slower but less jumpy.",
           new IntStepper(
               2, 20, std::nullopt, [&d] { return d.divergenceWindow; },
               [&d](std::int64_t v) { d.divergenceWindow = v; }));

    Group& safety = addSection("Safety Limits", true);
    addRow(safety, "Longest single correction",
           "Tessarune corrects by telling the mount to move for a moment, then looks at the Moon again. This is the "
           "longest one such move may last. If a correction is ever wrong (a false detection, a loose cable), the "
           "mount moves for at most this long before the next check, so a larger error is corrected in several steps "
           "instead of one long push.",
           milliseconds(d.maxPulseDuration));
    addRow(safety, "Shortest move",
           "Corrections shorter than this are skipped, because the mount cannot respond to them reliably.",
           milliseconds(d.minPulse));
    addRow(safety, "Calibration move", "The length of each move during calibration.",
           milliseconds(d.calibrationPulse));
    addRow(safety, "Test move", "The length of a move made with the manual direction buttons.",
           milliseconds(d.manualTestPulse));

    Group& cameraAuto = addSection("Camera Auto", true);
    addCameraAutoRow(cameraAuto, "Exposure / Gain Auto");
    addCameraAutoRow(cameraAuto, "Max exposure / gain");
    addCameraAutoRow(cameraAuto, "Target brightness");
    cameraAuto.footer->setText(
        "Change these with the Auto check boxes and the \"…\" button in the camera Control panel.");
    cameraAuto.footer->show();

    Group& logs = addSection("Logs and Disk Space", true);
    // Retention counts launches, from 1 to 500.
    addRow(logs, "Keep logs from the last",
           "Tessarune writes one log (and any recorded frames) each time you open the app. Logs from this many most "
           "recent launches are kept; older ones are deleted automatically.",
           new IntStepper(
               1, 500, QStringLiteral("launches"), [&d] { return d.retainedSessions; },
               [&d](std::int64_t v) { d.retainedSessions = v; }));
    // The limit is stored in bytes and shown and entered in gigabytes through the conversion
    // functions.
    addRow(logs, "Keep free disk space", "Frame recording pauses when free disk space drops below this.",
           new NumberField(
               "GB", [&d] { return shownGigabytes(d.minFreeDiskSpaceBytes); },
               [&d](double gigabytes) {
                   auto bytes = bytesFromGigabytesEntry(gigabytes);
                   if (bytes) d.minFreeDiskSpaceBytes = *bytes;
                   return bytes.has_value();
               }));

    // The Problems section starts empty; syncProblems fills it with one row per validation error.
    addSection(problemsTitle, false);
    // The trailing stretch keeps the sections packed at the top when they are shorter than the
    // scroll area.
    formLayout_->addStretch(1);

    auto* buttons = new QHBoxLayout();
    revertButton_ = new QPushButton("Revert", this);
    revertButton_->setObjectName("revert");
    defaultsButton_ = new QPushButton("Defaults", this);
    defaultsButton_->setObjectName("defaults");
    saveButton_ = new QPushButton("Save", this);
    saveButton_->setObjectName("save");
    // Save is the dialog's only default button; the others never become default when they take
    // focus.
    for (QPushButton* button : {revertButton_, defaultsButton_, saveButton_}) button->setAutoDefault(false);
    saveButton_->setDefault(true);
    buttons->addWidget(revertButton_);
    buttons->addWidget(defaultsButton_);
    buttons->addStretch(1);
    buttons->addWidget(saveButton_);
    outer->addLayout(buttons);

    // Revert takes the live configuration when there is a snapshot and the defaults otherwise,
    // discarding every unsaved edit.
    connect(revertButton_, &QPushButton::clicked, this, [this] {
        draft_ = snapshot() ? snapshot()->configuration : GuidingConfiguration{};
        sync();
    });
    connect(defaultsButton_, &QPushButton::clicked, this, [this] {
        draft_ = GuidingConfiguration{};
        sync();
    });
    connect(saveButton_, &QPushButton::clicked, this, &SettingsView::save);
}

void SettingsView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The draft is taken from the live configuration once, at the first appearance that finds a
    // snapshot; later snapshots never overwrite the user's edits.
    if (!loaded_ && snapshot()) {
        draft_ = snapshot()->configuration;
        loaded_ = true;
    }
    // Syncs on every show, since snapshots that arrived while the dialog was hidden were skipped.
    sync();
}

// Refreshers run first so every control shows the current draft, except a NumberField the user is
// typing in. The rules below are keyed by section and row titles, so a title renamed in build must
// be renamed here too.
void SettingsView::sync() {
    for (const auto& refresh : refreshers_) refresh();

    // Under the lock the coasting and safety rows are disabled, and their footers say why.
    const bool locked = settingsLocked(snapshot());
    const bool fromScope = draft_.moonSizeFromFocalLength;

    for (const auto& group : groups_) {
        const QString& title = group->title;
        if (title == "Guide Scope") {
            // The Guide Scope footer always shows the radius hint computed from the draft and
            // snapshot.
            group->footer->setText(keepNumbersTogether(qs(radiusHint(draft_, snapshot()))));
            group->footer->show();
        } else if (title == "When the Moon Is Hidden") {
            group->content->setEnabled(!locked);
            group->footer->setText(lockedFooter);
            // This footer appears only under the lock; otherwise the section has none.
            group->footer->setVisible(locked);
        } else if (title == "Safety Limits") {
            group->content->setEnabled(!locked);
            // Safety Limits always shows a footer, either the lock text or a caution.
            group->footer->setText(locked ? lockedFooter
                                          : QStringLiteral("Change these only after measuring how your mount actually "
                                                           "behaves."));
            group->footer->show();
        }
        // The six sections after Advanced appear only while it is expanded; the Problems section's
        // visibility is set in syncProblems instead.
        const bool advancedSection = title == "Moon Detection" || title == "Guiding" || title == "Calibration" ||
                                     title == "Safety Limits" || title == "Camera Auto" ||
                                     title == "Logs and Disk Space";
        if (advancedSection) group->section->setVisible(showAdvanced_);
    }

    // With moonSizeFromFocalLength true, aperture and focal ratio are editable and the two radius
    // rows are hidden. With it false, the radius rows show and aperture and focal ratio stay
    // visible but disabled.
    for (const char* title : {"Aperture", "Focal ratio (F number)"}) row(title)->setEnabled(fromScope);
    for (const char* title : {"Smallest Moon size", "Largest Moon size"}) row(title)->setVisible(!fromScope);
    // Only the limit field is disabled, not the row, so its title and help stay usable while
    // holding is off.
    row("Stop holding after")->control()->setEnabled(draft_.coasting.enabled);

    // The chevron is found by object name and gets both an arrow type and a symbol property.
    auto* chevron = advancedButton_->findChild<QToolButton*>("chevron");
    chevron->setArrowType(showAdvanced_ ? Qt::DownArrow : Qt::RightArrow);
    chevron->setProperty("symbol", showAdvanced_ ? "chevron.down" : "chevron.right");
    advancedButton_->setAccessibleDescription(showAdvanced_ ? "Hides the advanced settings"
                                                            : "Shows the advanced settings");

    // The camera auto values shown come from shownAutoExposure over the draft and snapshot, split
    // across the three labels.
    const CameraAutoTexts autoTexts = cameraAutoTexts(shownAutoExposure(draft_, snapshot()));
    cameraAutoValue("Exposure / Gain Auto")->setText(qs(autoTexts.flags));
    cameraAutoValue("Max exposure / gain")->setText(qs(autoTexts.limits));
    cameraAutoValue("Target brightness")->setText(qs(autoTexts.brightness));

    // Validation runs on every sync, so Save turns off as soon as an edit makes the draft invalid
    // and back on once it is fixed.
    const std::vector<ConfigError> problems = draft_.validate();
    syncProblems(problems);
    saveButton_->setEnabled(problems.empty());
}

// Rebuilds the rows only when the list differs from the one shown. firstSync_ forces the first
// call through even with an empty list, because nothing else hides the Problems section.
void SettingsView::syncProblems(const std::vector<ConfigError>& problems) {
    if (!firstSync_ && problems == shownProblems_) return;
    firstSync_ = false;
    shownProblems_ = problems;
    Section* problemSection = section(problemsTitle);
    QWidget* content = problemSection->findChild<QWidget*>("rows", Qt::FindDirectChildrenOnly);
    // Old rows are the direct children named problem of the section's rows container; deleting a
    // widget also takes it out of the layout.
    for (QWidget* old : content->findChildren<QWidget*>("problem", Qt::FindDirectChildrenOnly)) delete old;
    for (const ConfigError& problem : problems) {
        auto* row = new QWidget(content);
        row->setObjectName("problem");
        // The raw field and message stay on the row as properties, next to the formatted text.
        row->setProperty("field", qs(problem.field));
        row->setProperty("message", qs(problem.message));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto* icon = new QLabel(row);
        icon->setObjectName("icon");
        setTone(icon, Tone::red);
        setSymbol(icon, "exclamationmark.triangle.fill");
        auto* text = new QLabel(problemMessage(problem), row);
        text->setObjectName("text");
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        setTone(text, Tone::red);
        // The icon is aligned to the top so it stays beside the first line when the text wraps.
        layout->addWidget(icon, 0, Qt::AlignTop);
        layout->addWidget(text, 1);
        content->layout()->addWidget(row);
    }
    problemSection->setVisible(!problems.empty());
}

void SettingsView::save() {
    // Only this view's draft goes out; the automatic-exposure settings stay the live ones.
    GuidingConfiguration copy = configurationToSave(draft_, snapshot());
    // The draft is kept as it is after sending; later snapshots do not replace it.
    model_->send(UserIntent::updateConfiguration(std::move(copy)));
}

// Finds the first group with this title, or returns null.
Section* SettingsView::section(const QString& title) const {
    for (const auto& group : groups_) {
        if (group->title == title) return group->section;
    }
    return nullptr;
}

// Finds the footer of the first group with this title, or returns null.
QLabel* SettingsView::footer(const QString& title) const {
    for (const auto& group : groups_) {
        if (group->title == title) return group->footer;
    }
    return nullptr;
}

// Searches every descendant SettingRow and returns the first whose title matches, or null.
SettingRow* SettingsView::row(const QString& title) const {
    for (SettingRow* candidate : findChildren<SettingRow*>()) {
        if (candidate->title() == title) return candidate;
    }
    return nullptr;
}

// Returns the value label of the camera auto row with this label, or null.
QLabel* SettingsView::cameraAutoValue(const QString& label) const {
    for (const auto& [name, value] : cameraAutoValues_) {
        if (name == label) return value;
    }
    return nullptr;
}

// Returns the problem texts as shown: nothing when the Problems section is missing or hidden,
// otherwise the text label of each problem row in child order.
std::vector<QString> SettingsView::problemTexts() const {
    std::vector<QString> texts;
    Section* problemSection = section(problemsTitle);
    if (problemSection == nullptr || problemSection->isHidden()) return texts;
    for (QWidget* row : problemSection->findChildren<QWidget*>("problem")) {
        texts.push_back(row->findChild<QLabel*>("text")->text());
    }
    return texts;
}

}  // namespace tessarune
