/*
 * Shows the calibration state in a section that is built again from scratch whenever the texts
 * derived from the snapshot change. `sync` runs on every snapshot change and compares the new
 * `CalibrationTexts` with the last ones. It calls `rebuild` only when they differ, so unchanged
 * snapshots leave the widgets alone. `rebuild` lays out the valid, invalid or uncalibrated view
 * and adds a progress block while a calibration runs. It scrolls to that block when the progress
 * line changes.
 */
#include "Tessarune/CalibrationPanel.hpp"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/PanelStyle.hpp"

namespace tessarune {

namespace {

// Adds a styled label to the layout and returns it, so callers can set more properties on it.
QLabel* addLabel(QVBoxLayout* layout, QWidget* parent, const std::string& text, Tone tone,
                 TextStyle style = TextStyle::body) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    setTextStyle(label, style);
    setTone(label, tone);
    layout->addWidget(label);
    return label;
}

// A label with a symbol before its title, in one tone.
QWidget* symbolLabel(const QString& title, const QString& symbol, Tone tone, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* icon = new QLabel(row);
    icon->setObjectName(QStringLiteral("statusSymbol"));
    setTone(icon, tone);
    setSymbol(icon, symbol, 14);
    auto* text = new QLabel(title, row);
    text->setObjectName(QStringLiteral("statusTitle"));
    setTone(text, tone);
    layout->addWidget(icon);
    layout->addWidget(text);
    layout->addStretch(1);
    return row;
}

}  // namespace

CalibrationPanel::CalibrationPanel(AppModel* model, QWidget* parent)
    : Section(QStringLiteral("Calibration"), parent), model_(model) {
    setObjectName(QStringLiteral("calibrationPanel"));
    connect(model_, &AppModel::snapshotChanged, this, &CalibrationPanel::sync);
    // Built once at construction, so the section has content before the first snapshot change.
    sync();
}

void CalibrationPanel::sync() {
    CalibrationTexts texts = calibrationTexts(model_->snapshot());
    // `built_` forces the first call to build, even when the texts equal the default-constructed
    // `texts_`.
    if (built_ && texts == texts_) return;
    texts_ = std::move(texts);
    built_ = true;
    rebuild();
}

void CalibrationPanel::rebuild() {
    // Deleting the old content widget takes all its child widgets with it.
    delete content_;
    content_ = new QWidget(this);
    auto* layout = new QVBoxLayout(content_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    using Status = CalibrationTexts::Status;
    if (texts_.status == Status::valid) {
        layout->addWidget(symbolLabel(QStringLiteral("Valid"), QStringLiteral("checkmark.seal.fill"), Tone::green, content_));
        if (texts_.age) addLabel(layout, content_, *texts_.age, Tone::secondary);
        if (texts_.axes) addLabel(layout, content_, *texts_.axes, Tone::secondary);
        auto* rates = new QVBoxLayout;
        rates->setSpacing(2);
        for (const std::string& rate : texts_.rates) {
            QLabel* row = addLabel(rates, content_, rate, Tone::secondary, TextStyle::caption);
            row->setObjectName(QStringLiteral("rate"));
            panelstyle::useTabularDigits(row);
        }
        layout->addLayout(rates);
        // Always enabled while shown: a refusal comes back as an engine message.
        auto* moved = new QPushButton(QStringLiteral("Camera or Optics Moved"), content_);
        moved->setObjectName(QStringLiteral("opticsMoved"));
        moved->setToolTip(QStringLiteral("Invalidates the calibration (FR-032a)."));
        // Sent with no completion. Any change in state shows up through later snapshots and
        // `sync`.
        connect(moved, &QPushButton::clicked, this, [this] { model_->send(UserIntent::markOpticsMoved()); });
        layout->addWidget(moved, 0, Qt::AlignLeft);
    } else if (texts_.status == Status::invalid) {
        layout->addWidget(symbolLabel(QStringLiteral("Invalid"), QStringLiteral("exclamationmark.triangle.fill"),
                                      Tone::orange, content_));
        // The only text here that may be longer than the column.
        addLabel(layout, content_, texts_.invalidation.value_or(""), Tone::primary)->setWordWrap(true);
    } else {
        addLabel(layout, content_, "Not calibrated", Tone::secondary);
    }

    QWidget* progressBlock = nullptr;
    if (texts_.progress) {
        progressBlock = new QWidget(content_);
        progressBlock->setObjectName(QStringLiteral("calibrationProgressBlock"));
        auto* block = new QVBoxLayout(progressBlock);
        block->setContentsMargins(0, 0, 0, 0);
        block->setSpacing(4);
        auto* spinner = new QProgressBar(progressBlock);
        spinner->setObjectName(QStringLiteral("calibrationProgress"));
        // A 0..0 range makes the bar show busy activity instead of a fraction.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(60, 8);
        block->addWidget(spinner);
        addLabel(block, progressBlock, *texts_.progress, Tone::primary);
        // Always added, empty when no displacement is known, so the block has the same lines
        // either way.
        addLabel(block, progressBlock, texts_.legDisplacement.value_or(""), Tone::secondary);
        layout->addWidget(progressBlock);
    }
    addContent(content_);
    // The column scrolls to the progress when it appears and whenever it moves to another line or
    // step (not for every new leg displacement, so the user can still look elsewhere meanwhile):
    // the user follows the calibration there, below the fold of a small window.
    if (progressBlock && texts_.progress != broughtIntoView_) bringIntoView(progressBlock);
    // Also stored when there is no progress. A calibration that starts again with the same
    // progress line then differs from the stored value and is brought into view once more.
    broughtIntoView_ = texts_.progress;
}

}  // namespace tessarune
