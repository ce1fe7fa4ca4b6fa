/*
 * Builds the popup form for the automatic-exposure limits: four integer fields feed a draft, the
 * draft's problems against the live guiding configuration are listed in red, and Save sends the
 * draft as one intent. Every edit, Return or rejected entry runs `update`, which reads the fields
 * into the draft, rebuilds the problem labels and enables Save only when there are no problems and
 * every field parses. Showing the popup reloads the live settings, so edits left by Cancel or a
 * click away are not kept. Hiding it emits `closed`.
 */
#include "Tessarune/AutoSettingsPopover.hpp"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/ViewKit.hpp"

namespace tessarune {

AutoSettingsPopover::AutoSettingsPopover(AppModel& model, QWidget* parent)
    : QWidget(parent, Qt::Popup), model_(model) {
    setObjectName("autoSettingsPopover");
    setFixedWidth(340);
    auto* outer = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    outer->addLayout(form);
    setLayout(outer);

    // Builds one titled row with its unit and wires its field, so typing, Return and a rejected
    // entry all run the validation again.
    auto row = [&](const QString& title, const QString& unit, const char* name) {
        auto* content = new QWidget(this);
        auto* layout = new QHBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* field = new IntegerField(content);
        field->setObjectName(name);
        field->setFixedWidth(70);
        layout->addWidget(field);
        auto* unitLabel = new QLabel(unit, content);
        unitLabel->setMinimumWidth(20);
        unitLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        setTone(unitLabel, Tone::secondary);
        layout->addWidget(unitLabel);
        layout->addStretch(1);
        form->addRow(title, content);
        // Problems follow the typing; Return saves when nothing is wrong.
        connect(field, &QLineEdit::textEdited, this, [this] { update(); });
        connect(field, &IntegerField::committed, this, [this] {
            update();
            // Return saves only when the refreshed state allows it, so a committed value with
            // problems stays in the form.
            if (save_->isEnabled()) save();
        });
        connect(field, &IntegerField::rejected, this, [this] { update(); });
        return field;
    };
    maxExposure_ = row("Auto max exposure", "ms", "maxExposureField");
    maxGain_ = row("Auto max gain", "", "maxGainField");
    target_ = row("Target brightness", "%", "targetField");
    tolerance_ = row("Tolerance", "% of target", "toleranceField");

    problemList_ = new QWidget(this);
    problemList_->setObjectName("problems");
    problemLayout_ = new QVBoxLayout(problemList_);
    problemLayout_->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(problemList_);

    auto* buttons = new QHBoxLayout();
    defaults_ = new QPushButton("Defaults", this);
    defaults_->setObjectName("defaultsButton");
    cancel_ = new QPushButton("Cancel", this);
    cancel_->setObjectName("cancelButton");
    save_ = new QPushButton("Save", this);
    save_->setObjectName("saveButton");
    save_->setDefault(true);
    buttons->addWidget(defaults_);
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    outer->addLayout(buttons);

    // Defaults fills the fields from a default-constructed settings value but sends nothing until
    // Save.
    connect(defaults_, &QPushButton::clicked, this, [this] { load(AutoExposureSettings{}); });
    connect(cancel_, &QPushButton::clicked, this, &QWidget::close);
    connect(save_, &QPushButton::clicked, this, &AutoSettingsPopover::save);

    // Without a snapshot the form starts from default settings.
    load(model_.snapshot() ? model_.snapshot()->autoExposure.settings : AutoExposureSettings{});
}

void AutoSettingsPopover::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Reloading on every show drops edits left from an earlier opening.
    load(model_.snapshot() ? model_.snapshot()->autoExposure.settings : AutoExposureSettings{});
}

void AutoSettingsPopover::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Emitted on every hide, whether it follows a save, Cancel or a click outside.
    emit closed();
}

void AutoSettingsPopover::load(const AutoExposureSettings& settings) {
    // The draft is replaced as a whole and then shown in the fields. `update` reads them back, so
    // the problems and the Save state match what was loaded.
    draft_ = AutoSettingsDraft::load(settings);
    maxExposure_->setValue(draft_.maxExposureMs);
    maxGain_->setValue(draft_.maxGain);
    target_->setValue(draft_.targetPercent);
    tolerance_->setValue(draft_.tolerancePercent);
    update();
}

void AutoSettingsPopover::readFields() {
    unreadable_ = false;
    // A field that does not parse keeps the draft's previous value and only sets `unreadable_`, so
    // `problems` still judges the last readable numbers.
    auto read = [&](IntegerField* field, std::int64_t& into) {
        std::optional<std::int64_t> value = IntegerField::parse(field->text(), field->locale());
        if (value) {
            into = *value;
        } else {
            unreadable_ = true;
        }
    };
    read(maxExposure_, draft_.maxExposureMs);
    read(maxGain_, draft_.maxGain);
    read(target_, draft_.targetPercent);
    read(tolerance_, draft_.tolerancePercent);
}

std::vector<ConfigError> AutoSettingsPopover::problems() const {
    const GuidingConfiguration configuration =
        model_.snapshot() ? model_.snapshot()->configuration : GuidingConfiguration{};
    return draft_.problems(configuration);
}

void AutoSettingsPopover::update() {
    readFields();
    // Removes the previous problem labels. Deleting each item's widget too keeps labels from
    // piling up across updates.
    while (QLayoutItem* item = problemLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const std::vector<ConfigError> found = problems();
    for (const ConfigError& problem : found) {
        auto* label = new QLabel(QString::fromStdString(problem.message), problemList_);
        label->setObjectName("problem");
        setTextStyle(label, TextStyle::caption);
        setTone(label, Tone::red);
        problemLayout_->addWidget(label);
    }
    // The list is hidden when it is empty, so it takes no space.
    problemList_->setVisible(!found.empty());
    // Text that is not a number cannot be saved either.
    save_->setEnabled(found.empty() && !unreadable_);
}

void AutoSettingsPopover::save() {
    // Validates again first, so a save from Return or the button sends only a draft checked
    // against the current fields.
    update();
    if (!save_->isEnabled()) return;
    const AutoExposureSettings live =
        model_.snapshot() ? model_.snapshot()->autoExposure.settings : AutoExposureSettings{};
    // Only the limits come from the draft. The on/off flags passed along are the live ones from
    // the snapshot.
    model_.send(UserIntent::setAutoExposure(draft_.edited(live.exposureAuto, live.gainAuto)));
    // Closing hides the popup, which emits `closed`.
    close();
}

}  // namespace tessarune
