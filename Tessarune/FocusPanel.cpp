/*
 * Builds the focus aid's widgets once and refreshes them from the model. The constructor lays out
 * a detection-off notice and a column of rows, connects to snapshotChanged and fills everything
 * through sync, which copies focusTexts of the snapshot into each label's text and visibility.
 * FocusTrend turns the raw history into plot content: one series per segment and, when a best
 * width is known, a dashed green rule. Reset Best only sends an intent to the model, and its
 * effect comes back through a later snapshot.
 */
#include "Tessarune/FocusPanel.hpp"

#include <QHBoxLayout>
#include <QPushButton>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/PanelStyle.hpp"

namespace tessarune {

namespace {

// Creates a label owned by `parent`, with an object name that tests and lookups use and a tone
// that defaults to primary.
QLabel* label(const QString& text, QWidget* parent, const char* name, Tone tone = Tone::primary) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    setTone(l, tone);
    return l;
}

}  // namespace

FocusTrend::FocusTrend(QWidget* parent) : PlotWidget(parent) {
    setObjectName(QStringLiteral("focusTrend"));
    setFixedHeight(60);
    // This first call goes through because set_ is still false, even though the empty history and
    // absent best already equal the stored members; it gives the plot its fixed domain and axis
    // settings before any data arrives.
    setHistory({}, std::nullopt);
}

void FocusTrend::setHistory(const std::vector<FocusSample>& history, std::optional<double> best) {
    // Snapshots that changed something else bring the same history and best again; rebuilding is
    // skipped for them, and set_ keeps the first call from being skipped.
    if (set_ && history == history_ && best == best_) return;
    set_ = true;
    history_ = history;
    best_ = best;
    Content content;
    // A separate series per segment from focusSegments leaves a gap between stretches instead of
    // joining them with one line; for example, two segments of 3 and 5 points give two series.
    for (const auto& segment : focusSegments(history)) {
        Series series{panelstyle::blue(), {}};
        for (const FocusPoint& p : segment) series.points.emplace_back(p.t, p.px);
        content.series.push_back(std::move(series));
    }
    // A dashed rule at the best width, in the palette's green, with its width and dash pattern
    // given by the remaining values.
    if (best) content.horizontalRules.push_back({*best, toneColor(Tone::green, palette()), 1.0, {4, 3}});
    // The x range is fixed to the last minute, so the plot does not rescale as samples come and
    // go.
    content.xDomain = std::pair{-60.0, 0.0};
    content.showXAxis = false;
    content.yTickCount = 3;
    setContent(std::move(content));
}

FocusPanel::FocusPanel(AppModel* model, QWidget* parent) : Section(QStringLiteral("Focus"), parent), model_(model) {
    setObjectName(QStringLiteral("focusPanel"));
    detectionOff_ = label(QStringLiteral("Detection off"), this, "detectionOff", Tone::secondary);
    // Shown instead of the rows when detection is off; sync switches the two.
    addContent(detectionOff_);

    // All the rows sit in one widget so that sync can hide or show them together.
    rows_ = new QWidget(this);
    auto* column = new QVBoxLayout(rows_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto* widthRow = new QHBoxLayout;
    widthRow->addWidget(label(QStringLiteral("Limb width"), rows_, "widthLabel", Tone::secondary));
    widthRow->addStretch(1);
    settling_ = label(QStringLiteral("settling…"), rows_, "settling", Tone::secondary);
    setTextStyle(settling_, TextStyle::caption);
    widthRow->addWidget(settling_);
    width_ = label(QString(), rows_, "width");
    setTextStyle(width_, TextStyle::title3, true);
    panelstyle::useTabularDigits(width_);
    widthRow->addWidget(width_);
    column->addLayout(widthRow);

    reason_ = label(QString(), rows_, "unavailableReason", Tone::orange);
    reason_->setWordWrap(true);
    column->addWidget(reason_);

    auto* bestRow = new QHBoxLayout;
    bestRow->addWidget(label(QStringLiteral("Best"), rows_, "bestLabel", Tone::secondary));
    bestRow->addStretch(1);
    // The green dot and "at best" text form one widget so a single visibility flag shows or hides
    // both.
    atBest_ = new QWidget(rows_);
    atBest_->setObjectName(QStringLiteral("atBest"));
    {
        auto* layout = new QHBoxLayout(atBest_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(3);
        auto* icon = label(QString(), atBest_, "atBestSymbol", Tone::green);
        setSymbol(icon, QStringLiteral("circle.fill"), 8);
        auto* text = label(QStringLiteral("at best"), atBest_, "atBestText", Tone::green);
        setTextStyle(text, TextStyle::caption);
        setTone(text, Tone::green);
        layout->addWidget(icon);
        layout->addWidget(text);
    }
    bestRow->addWidget(atBest_);
    fromBest_ = label(QString(), rows_, "fromBest", Tone::secondary);
    panelstyle::useTabularDigits(fromBest_);
    bestRow->addWidget(fromBest_);
    best_ = label(QString(), rows_, "best");
    panelstyle::useTabularDigits(best_);
    bestRow->addWidget(best_);
    column->addLayout(bestRow);

    saturated_ = label(panelstyle::text(focusSaturatedText), rows_, "saturated", Tone::orange);
    saturated_->setWordWrap(true);
    column->addWidget(saturated_);

    trend_ = new FocusTrend(rows_);
    column->addWidget(trend_);

    auto* resetRow = new QHBoxLayout;
    auto* hint = label(QStringLiteral("Smaller is sharper. Turn the focuser slowly."), rows_, "hint", Tone::secondary);
    setTextStyle(hint, TextStyle::caption);
    setTone(hint, Tone::secondary);
    resetRow->addWidget(hint);
    resetRow->addStretch(1);
    reset_ = new QPushButton(QStringLiteral("Reset Best"), rows_);
    reset_->setObjectName(QStringLiteral("resetBest"));
    setTextStyle(reset_, TextStyle::caption);
    // The button only asks the model; the best value and the button's enabled state change once a
    // new snapshot arrives and sync runs.
    connect(reset_, &QPushButton::clicked, this, [this] { model_->send(UserIntent::resetFocusBest()); });
    resetRow->addWidget(reset_);
    column->addLayout(resetRow);
    addContent(rows_);

    connect(model_, &AppModel::snapshotChanged, this, &FocusPanel::sync);
    // Fills the panel now, before the model's first change.
    sync();
}

void FocusPanel::sync() {
    // The texts are kept so texts() returns exactly what is shown.
    texts_ = focusTexts(model_->snapshot());
    detectionOff_->setVisible(texts_.detectionOff);
    rows_->setVisible(!texts_.detectionOff);
    // While detection is off the hidden rows keep their last contents and are not updated.
    if (texts_.detectionOff) return;
    settling_->setVisible(texts_.settling);
    width_->setText(QString::fromStdString(texts_.width));
    reason_->setVisible(texts_.unavailableReason.has_value());
    // With no reason the text is cleared, so an old reason cannot reappear the next time the label
    // is shown.
    reason_->setText(QString::fromStdString(texts_.unavailableReason.value_or("")));
    atBest_->setVisible(texts_.atBest);
    fromBest_->setVisible(texts_.fromBest.has_value());
    fromBest_->setText(QString::fromStdString(texts_.fromBest.value_or("")));
    best_->setText(QString::fromStdString(texts_.best));
    saturated_->setVisible(texts_.saturated);
    reset_->setEnabled(texts_.canResetBest);
    // The trend takes the raw history and best from the snapshot, not the formatted texts.
    const FocusStatus& focus = model_->snapshot()->focus;
    trend_->setHistory(focus.history, focus.best);
}

}  // namespace tessarune
