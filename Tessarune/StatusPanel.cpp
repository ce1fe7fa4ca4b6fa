/*
 * The status column, made of eight stacked blocks in the order the constructor adds them, kept in
 * step with each snapshotChanged from the model. sync turns the snapshot into StatusTexts and
 * compares them with the previous texts. For each section, it either rebuilds the section's
 * content widget or writes new values into the existing rows in place. Rows are found again by
 * object name, in the order they were created. The build functions and the in-place paths in sync
 * must therefore produce and expect the same row order. The focus and calibration blocks are
 * separate panels that get the model themselves.
 */
#include "Tessarune/StatusPanel.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/CalibrationPanel.hpp"
#include "Tessarune/FocusPanel.hpp"
#include "Tessarune/PanelStyle.hpp"

namespace tessarune {

namespace {

// The 8 × 8 indicator dot.
class Dot : public QWidget {
public:
    Dot(bool on, QWidget* parent) : QWidget(parent), on_(on) {
        setObjectName(QStringLiteral("indicator"));
        setProperty("on", on);
        setFixedSize(8, 8);
    }

    void setOn(bool on) {
        // Returning on an unchanged state keeps the dot from repainting on every snapshot.
        if (on == on_) return;
        on_ = on;
        setProperty("on", on);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Green comes from the palette's tone when the dot is on; otherwise the panel's grey is
        // used.
        painter.setBrush(on_ ? toneColor(Tone::green, palette()) : panelstyle::grey());
        painter.drawEllipse(QRectF(0, 0, 8, 8));
    }

private:
    bool on_;
};

// A one-line value that gives way when the row is too narrow: it ends in "…" and its tooltip
// holds the whole text. `text()` stays the whole text.
class OneLineValue : public QLabel {
public:
    OneLineValue(const QString& text, QWidget* parent) : QLabel(text, parent) {
        setWordWrap(false);
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }

    // A new text; the "…" and the tooltip follow it at once (the row may keep its width).
    void setValue(const QString& text) {
        // An unchanged text returns early, so the label is neither set nor laid out again.
        if (text == this->text()) return;
        setText(text);
        refreshElision();
    }

    // The minimum width is at most the width of "M…". A narrow row can then shrink the value to
    // one character and the ellipsis instead of growing, while a shorter text keeps its own width.
    QSize minimumSizeHint() const override {
        const QSize whole = QLabel::minimumSizeHint();
        return {std::min(whole.width(), fontMetrics().horizontalAdvance(QStringLiteral("M…"))), whole.height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        // A new width can change whether the text fits, so the ellipsis state is worked out again
        // after every resize.
        QLabel::resizeEvent(event);
        refreshElision();
    }
    // Paints the elided string right-aligned in place of QLabel's own painting, while text() still
    // returns the whole string.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        painter.drawText(contentsRect(), Qt::AlignRight | Qt::AlignVCenter, shown());
    }

private:
    void refreshElision() {
        // The text counts as elided when the shown string differs from the whole one. The tooltip
        // then holds the whole text, and it is cleared once the text fits; it is set only when it
        // changes.
        const bool elided = shown() != text();
        setProperty("elided", elided);
        const QString tip = elided ? text() : QString();
        if (tip != toolTip()) setToolTip(tip);
    }
    // Elides to the contents width. A text wider than that width ends in "…"; a text that fits
    // comes back unchanged.
    QString shown() const { return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()); }
};

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* note(const StatusTexts::Note& n, QWidget* parent) {
    auto* label = new QLabel(qs(n.text), parent);
    label->setObjectName(QStringLiteral("note"));
    label->setWordWrap(true);
    // The normal tone sets nothing, so the label keeps its default colour.
    switch (n.tone) {
        case StatusTexts::Tone::secondary: setTone(label, Tone::secondary); break;
        case StatusTexts::Tone::orange: setTone(label, Tone::orange); break;
        case StatusTexts::Tone::red: setTone(label, Tone::red); break;
        case StatusTexts::Tone::normal: break;
    }
    return label;
}

QLabel* secondaryText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("placeholder"));
    setTone(label, Tone::secondary);
    return label;
}

// The rows of a section's content (value and indicator rows), in the order they were made.
std::vector<QWidget*> rowsOf(const QWidget* content) {
    std::vector<QWidget*> rows;
    // Only direct children named as rows count, so the section's title, notes, placeholders and
    // buttons are skipped. An index into the result therefore counts rows only.
    for (QWidget* w : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (w->objectName() == QLatin1String("valueRow") || w->objectName() == QLatin1String("indicatorRow")) {
            rows.push_back(w);
        }
    }
    return rows;
}

// Writes a row's value (and its dot) in place; the label keeps its text when it is the same, so
// nothing is laid out again for a value that did not change.
void setRowValue(QWidget* row, const std::string& value) {
    // The value label is found by the name "value" among the row's direct children.
    auto* label = row->findChild<QLabel*>(QStringLiteral("value"), Qt::FindDirectChildrenOnly);
    const QString text = QString::fromStdString(value);
    // A OneLineValue must go through setValue so its ellipsis and tooltip follow the text. A plain
    // QLabel is compared first, so an equal text is not set again.
    if (auto* oneLine = dynamic_cast<OneLineValue*>(label)) {
        oneLine->setValue(text);
    } else if (label->text() != text) {
        label->setText(text);
    }
}
void setRowIndicator(QWidget* row, const StatusTexts::Indicator& indicator) {
    // A value row has no child named "indicator", so the cast gives null and only the value is
    // written.
    if (auto* dot = dynamic_cast<Dot*>(row->findChild<QWidget*>(QStringLiteral("indicator"), Qt::FindDirectChildrenOnly))) {
        dot->setOn(indicator.on);
    }
    setRowValue(row, indicator.value);
}

// Rows of the same labels in the same order: the section keeps its rows and only the values change.
bool sameLabels(const std::vector<StatusTexts::Row>& a, const std::vector<StatusTexts::Row>& b) {
    // The four-iterator form returns false for different lengths. For example, ["Center",
    // "Radius"] against ["Center"] counts as a change of labels and leads to a rebuild.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const StatusTexts::Row& x, const StatusTexts::Row& y) { return x.label == y.label; });
}
bool sameLabel(const std::optional<StatusTexts::Row>& a, const std::optional<StatusTexts::Row>& b) {
    // Two absent rows are the same, an absent row against a present one differs, and two present
    // rows compare only their labels.
    return a.has_value() == b.has_value() && (!a || a->label == b->label);
}

QVBoxLayout* column(QWidget* widget) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    return layout;
}

}  // namespace

QWidget* StatusPanel::indicatorRow(bool on, const QString& label, const QString& value, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("indicatorRow"));
    row->setProperty("label", label);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // Each row is laid out with the dot first, then the label, then a stretch, then the value
    // pushed to the right edge.
    layout->addWidget(new Dot(on, row), 0, Qt::AlignVCenter);
    auto* name = new QLabel(label, row);
    setTone(name, Tone::secondary);
    layout->addWidget(name, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    // The value is a OneLineValue, so a long camera or output text elides instead of widening the
    // panel.
    auto* shown = new OneLineValue(value, row);
    shown->setObjectName(QStringLiteral("value"));
    layout->addWidget(shown, 0, Qt::AlignVCenter);
    return row;
}

QWidget* StatusPanel::valueRow(const QString& label, const QString& value, QWidget* parent, bool tabularDigits) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("valueRow"));
    row->setProperty("label", label);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* name = new QLabel(label, row);
    setTone(name, Tone::secondary);
    layout->addWidget(name, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    // A value row uses a plain QLabel; tabularDigits decides whether panelstyle::useTabularDigits
    // is applied to it.
    auto* shown = new QLabel(value, row);
    shown->setObjectName(QStringLiteral("value"));
    if (tabularDigits) panelstyle::useTabularDigits(shown);
    layout->addWidget(shown, 0, Qt::AlignVCenter);
    return row;
}

StatusPanel::StatusPanel(AppModel* model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("statusPanel"));
    auto* layout = new QVBoxLayout(this);
    // A little room on the right, so that right-aligned values keep clear of the column's scroll
    // bar.
    layout->setContentsMargins(0, 0, valueGap, 0);
    layout->setSpacing(14);
    layout->setAlignment(Qt::AlignTop);
    connection_ = new Section(QStringLiteral("Connection"), this);
    state_ = new Section(QStringLiteral("State"), this);
    // The camera slot stays hidden and empty until setCameraControls puts a widget in it.
    cameraSlot_ = new QWidget(this);
    cameraSlot_->setObjectName(QStringLiteral("cameraControls"));
    column(cameraSlot_);
    cameraSlot_->hide();
    detection_ = new Section(QStringLiteral("Detection"), this);
    focus_ = new FocusPanel(model_, this);
    target_ = new Section(QStringLiteral("Target & error"), this);
    calibration_ = new CalibrationPanel(model_, this);
    pulses_ = new Section(QStringLiteral("Guide pulses"), this);
    // The order of this list is the top-to-bottom order of the blocks in the column.
    for (QWidget* block : {static_cast<QWidget*>(connection_), static_cast<QWidget*>(state_), cameraSlot_,
                           static_cast<QWidget*>(detection_), static_cast<QWidget*>(focus_),
                           static_cast<QWidget*>(target_), static_cast<QWidget*>(calibration_),
                           static_cast<QWidget*>(pulses_)}) {
        layout->addWidget(block);
    }
    connect(model_, &AppModel::snapshotChanged, this, &StatusPanel::sync);
    // Fills every section once now, since snapshotChanged only reports later changes.
    sync();
}

void StatusPanel::setCameraControls(QWidget* controls) {
    // Each call reparents the given widget into the slot, adds it below anything already there,
    // and shows the slot.
    controls->setParent(cameraSlot_);
    cameraSlot_->layout()->addWidget(controls);
    cameraSlot_->show();
}

QWidget* StatusPanel::replaceContent(Section* section, QWidget* old) {
    // On the first build old is null, and deleting null does nothing. Deleting an old content
    // widget also deletes its rows and buttons.
    delete old;
    auto* content = new QWidget(section);
    section->addContent(content);
    return content;
}

void StatusPanel::sync() {
    StatusTexts texts = statusTexts(model_->snapshot());
    // old keeps the previous texts for the comparisons below, while texts_ takes the new ones.
    const StatusTexts old = std::exchange(texts_, std::move(texts));
    // built_ is false only on the first call, which builds every section.
    const bool all = !built_;
    built_ = true;
    // A section is built again only when its rows or notes change; when only values change (the
    // common case, from frame to frame) they are written into the rows in place.
    if (all) {
        buildConnection();
    } else if (old.camera != texts_.camera || old.guideOutput != texts_.guideOutput) {
        // The rows are the camera and then the ST-4 output, in the order buildConnection adds
        // them.
        const std::vector<QWidget*> rows = rowsOf(connectionContent_);
        setRowIndicator(rows.at(0), texts_.camera);
        setRowIndicator(rows.at(1), texts_.guideOutput);
    }

    if (all || old.coasting != texts_.coasting || old.title != texts_.title ||
        old.coastingExplanation != texts_.coastingExplanation || !sameLabels(old.stateRows, texts_.stateRows) ||
        old.framesNote != texts_.framesNote || old.stopMessage != texts_.stopMessage ||
        old.showAcknowledge != texts_.showAcknowledge) {
        buildState();
    } else if (old.stateRows != texts_.stateRows) {
        const std::vector<QWidget*> rows = rowsOf(stateContent_);
        for (std::size_t i = 0; i < texts_.stateRows.size(); ++i) setRowValue(rows.at(i), texts_.stateRows[i].value);
    }
    // acknowledge_ is null when the state section has no button. Its enabled state follows the
    // model on every sync, even when nothing was rebuilt.
    if (acknowledge_) acknowledge_->setEnabled(model_->isEnabled(ControlKind::acknowledge));
    // A stop or an error is what the user must read now: the column scrolls to it when it comes
    // (the calibration may have left the column scrolled down).
    if (texts_.stopMessage && texts_.stopMessage != old.stopMessage) bringIntoView(state_);

    // The confidence row appearing or disappearing shifts every row index, so that case rebuilds
    // the section rather than updating it in place.
    if (all || old.confidence.has_value() != texts_.confidence.has_value() ||
        !sameLabels(old.detectionRows, texts_.detectionRows) || old.detectionNotes != texts_.detectionNotes ||
        old.detectionStale != texts_.detectionStale || old.detectionPlaceholder != texts_.detectionPlaceholder) {
        buildDetection();
    } else if (old.confidence != texts_.confidence || old.detectionRows != texts_.detectionRows) {
        const std::vector<QWidget*> rows = rowsOf(detectionContent_);
        std::size_t next = 0;
        // The confidence row, when present, is row 0, and the detection rows follow it in order.
        // The notes that buildDetection places between them are not rows, so the indexes still
        // line up.
        if (texts_.confidence) setRowIndicator(rows.at(next++), *texts_.confidence);
        for (const StatusTexts::Row& row : texts_.detectionRows) setRowValue(rows.at(next++), row.value);
    }

    // The target row, when present, comes before the error rows. The "No target" placeholder is
    // not a row, so without a target the error rows start at index 0.
    if (all || !sameLabel(old.target, texts_.target) || !sameLabels(old.errorRows, texts_.errorRows)) {
        buildTarget();
    } else if (old.target != texts_.target || old.errorRows != texts_.errorRows) {
        const std::vector<QWidget*> rows = rowsOf(targetContent_);
        std::size_t next = 0;
        if (texts_.target) setRowValue(rows.at(next++), texts_.target->value);
        for (const StatusTexts::Row& row : texts_.errorRows) setRowValue(rows.at(next++), row.value);
    }

    if (all || !sameLabel(old.lastPulse, texts_.lastPulse)) {
        buildPulses();
    } else if (old.lastPulse != texts_.lastPulse) {
        // sameLabel is true here and the two values differ, so both texts must hold a pulse; two
        // absent pulses would be equal. The single row is therefore present.
        setRowValue(rowsOf(pulsesContent_).at(0), texts_.lastPulse->value);
    }
}

void StatusPanel::buildConnection() {
    connectionContent_ = replaceContent(connection_, connectionContent_);
    auto* layout = column(connectionContent_);
    layout->addWidget(indicatorRow(texts_.camera.on, QStringLiteral("Camera"), qs(texts_.camera.value), connectionContent_));
    layout->addWidget(indicatorRow(texts_.guideOutput.on, QStringLiteral("ST-4 output"), qs(texts_.guideOutput.value),
                                   connectionContent_));
}

void StatusPanel::buildState() {
    stateContent_ = replaceContent(state_, stateContent_);
    // replaceContent deleted the old button along with the old content, so the pointer is cleared
    // before a new button may be made.
    acknowledge_ = nullptr;
    auto* layout = column(stateContent_);
    auto* title = new QLabel(qs(texts_.title), stateContent_);
    title->setObjectName(QStringLiteral("stateTitle"));
    setTextStyle(title, TextStyle::title3, true);
    // While coasting, the title turns orange and the state rows use tabular digits, because
    // coasting is also passed as their tabularDigits flag.
    if (texts_.coasting) setTone(title, Tone::orange);
    layout->addWidget(title);
    if (texts_.coastingExplanation) {
        layout->addWidget(note({*texts_.coastingExplanation, StatusTexts::Tone::orange}, stateContent_));
    }
    for (const StatusTexts::Row& row : texts_.stateRows) {
        QWidget* shown = valueRow(qs(row.label), qs(row.value), stateContent_, texts_.coasting);
        if (row.label == "Cloud hold") shown->setToolTip(panelstyle::text(cloudHoldTooltip));
        layout->addWidget(shown);
    }
    if (texts_.framesNote) layout->addWidget(note(*texts_.framesNote, stateContent_));
    if (texts_.stopMessage) layout->addWidget(note(*texts_.stopMessage, stateContent_));
    if (texts_.showAcknowledge) {
        acknowledge_ = new QPushButton(QStringLiteral("Acknowledge"), stateContent_);
        acknowledge_->setObjectName(QStringLiteral("acknowledge"));
        // A click sends the acknowledge intent to the model; sync sets whether the button is
        // enabled.
        connect(acknowledge_, &QPushButton::clicked, this, [this] { model_->send(UserIntent::acknowledge()); });
        layout->addWidget(acknowledge_, 0, Qt::AlignLeft);
    }
}

void StatusPanel::buildDetection() {
    detectionContent_ = replaceContent(detection_, detectionContent_);
    auto* layout = column(detectionContent_);
    // A placeholder replaces the whole section, so no rows are made at all.
    if (texts_.detectionPlaceholder) {
        layout->addWidget(secondaryText(qs(*texts_.detectionPlaceholder), detectionContent_));
        return;
    }
    if (texts_.confidence) {
        layout->addWidget(indicatorRow(texts_.confidence->on, QStringLiteral("Confidence"),
                                       qs(texts_.confidence->value), detectionContent_));
    }
    // Centre and radius, then the notes, then the sky rows.
    std::size_t i = 0;
    // Only the leading rows labelled "Center" or "Radius" go above the notes, and the loop stops
    // at the first other label. For example, Center, Radius, Sky gives those two rows, then the
    // notes, then Sky.
    for (; i < texts_.detectionRows.size() && (texts_.detectionRows[i].label == "Center" ||
                                                 texts_.detectionRows[i].label == "Radius");
         ++i) {
        layout->addWidget(valueRow(qs(texts_.detectionRows[i].label), qs(texts_.detectionRows[i].value),
                                   detectionContent_, true));
    }
    for (const StatusTexts::Note& n : texts_.detectionNotes) layout->addWidget(note(n, detectionContent_));
    for (; i < texts_.detectionRows.size(); ++i) {
        layout->addWidget(
            valueRow(qs(texts_.detectionRows[i].label), qs(texts_.detectionRows[i].value), detectionContent_, true));
    }
    // The last frame's values, dimmed: they stay readable without looking live.
    if (texts_.detectionStale) {
        // The tone is set on the value labels themselves, so values written in place later keep
        // the dimmed look until the section is rebuilt.
        for (QWidget* row : rowsOf(detectionContent_)) {
            setTone(row->findChild<QLabel*>(QStringLiteral("value"), Qt::FindDirectChildrenOnly), Tone::secondary);
        }
    }
}

void StatusPanel::buildTarget() {
    targetContent_ = replaceContent(target_, targetContent_);
    auto* layout = column(targetContent_);
    if (texts_.target) {
        layout->addWidget(valueRow(qs(texts_.target->label), qs(texts_.target->value), targetContent_, true));
    } else {
        // The placeholder is used when there is no target; the error rows still follow it.
        layout->addWidget(secondaryText(QStringLiteral("No target"), targetContent_));
    }
    for (const StatusTexts::Row& row : texts_.errorRows) {
        layout->addWidget(valueRow(qs(row.label), qs(row.value), targetContent_, true));
    }
}

void StatusPanel::buildPulses() {
    pulsesContent_ = replaceContent(pulses_, pulsesContent_);
    auto* layout = column(pulsesContent_);
    if (texts_.lastPulse) {
        layout->addWidget(valueRow(qs(texts_.lastPulse->label), qs(texts_.lastPulse->value), pulsesContent_, true));
    } else {
        // With no pulse yet, the section shows only this placeholder and holds no rows.
        layout->addWidget(secondaryText(QStringLiteral("None yet"), pulsesContent_));
    }
}

}  // namespace tessarune
