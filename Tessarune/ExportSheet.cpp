/*
 * Shows the model's recorded sessions in a table, lets the user pick one and a destination folder,
 * and asks the model to export it, optionally with its frames. The selection is kept as a session
 * id rather than a row, so the table can be rebuilt on sessionsChanged and the row found again.
 * exporting_ is set once a folder is chosen and cleared by the model's exportFinished signal;
 * while it is set, Export and Refresh are disabled and a second export is refused. choosing_
 * likewise keeps to one open folder chooser.
 */
#include "Tessarune/ExportSheet.hpp"

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/ViewKit.hpp"

namespace tessarune {

namespace {

const QString dash = QStringLiteral("\u2014");

QDateTime localTime(const Date& date) {
    // Seconds become whole milliseconds, rounded to the nearest: 1.2345 s gives 1235 ms; the
    // result is in local time.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(date.secondsSince1970 * 1000.0)));
}

}  // namespace

ExportSheet::ExportSheet(AppModel& model, std::unique_ptr<FolderChooser> chooser, QWidget* parent)
    : QDialog(parent), model_(model),
      chooser_(chooser ? std::move(chooser) : std::make_unique<DialogFolderChooser>()) {
    setObjectName("exportSheet");
    setWindowTitle("Export Session Log");
    setFixedWidth(760);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignLeft);

    auto* title = new QLabel("Export Session Log", this);
    title->setObjectName("exportTitle");
    setTextStyle(title, TextStyle::title2, true);
    layout->addWidget(title);

    table_ = new QTableWidget(0, 6, this);
    table_->setObjectName("sessionTable");
    table_->setHorizontalHeaderLabels({"Session", "Start", "Duration", "Events", "Frames", "Ended"});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->setMinimumHeight(220);
    table_->setWordWrap(false);
    // Every column as wide as its widest cell, the session's name taking the rest: no cell is cut
    // ("abruptly / running", dates of a long month name).
    table_->horizontalHeader()->setStretchLastSection(false);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    layout->addWidget(table_);

    includeFrames_ = new QCheckBox("Include recorded frames", this);
    includeFrames_->setObjectName("includeFrames");
    layout->addWidget(includeFrames_);

    resultLabel_ = new QLabel(this);
    resultLabel_->setObjectName("exportResult");
    resultLabel_->setWordWrap(true);
    setTone(resultLabel_, Tone::secondary);
    layout->addWidget(resultLabel_);

    auto* buttons = new QHBoxLayout();
    refresh_ = new QPushButton("Refresh", this);
    refresh_->setObjectName("refreshButton");
    close_ = new QPushButton("Close", this);
    close_->setObjectName("closeButton");
    export_ = new QPushButton("Export\u2026", this);
    export_->setObjectName("exportButton");
    export_->setDefault(true);
    buttons->addWidget(refresh_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    buttons->addWidget(close_, 0, Qt::AlignVCenter);
    buttons->addWidget(export_, 0, Qt::AlignVCenter);
    layout->addLayout(buttons);

    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] {
        const QList<QTableWidgetItem*> chosen = table_->selectedItems();
        if (chosen.isEmpty()) {
            selection_.reset();
        } else {
            // The id comes from column 0's data whichever cell was clicked, and it is the plain
            // id, without the " (current)" that the shown text may carry.
            selection_ = table_->item(chosen.front()->row(), 0)->data(Qt::UserRole).toString().toStdString();
        }
        writeControls();
    });
    connect(refresh_, &QPushButton::clicked, this, &ExportSheet::refresh);
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
    connect(export_, &QPushButton::clicked, this, &ExportSheet::exportSelected);
    // A new list of sessions rebuilds the table, and the row of the selected id is chosen again.
    connect(&model_, &AppModel::sessionsChanged, this, &ExportSheet::writeTable);
    connect(&model_, &AppModel::exportFinished, this, &ExportSheet::exportFinished);

    writeTable();
    writeControls();
}

ExportSheet::~ExportSheet() = default;

void ExportSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Every presentation starts afresh; an export still running keeps its buttons waiting.
    selection_.reset();
    result_.reset();
    quietly(includeFrames_, [&] { includeFrames_->setChecked(false); });
    model_.refreshSessions();
    writeTable();
    writeControls();
}

void ExportSheet::refresh() {
    if (exporting_) return;
    model_.refreshSessions();
}

QString ExportSheet::durationText(const std::optional<Date>& start, const std::optional<Date>& end) {
    if (!start || !end) return dash;
    const double span = end->secondsSince1970 - start->secondsSince1970;
    // The negated test also turns away NaN; the upper bound keeps the conversion to a 64-bit
    // integer in range.
    if (!(span >= 0.0) || span > 9.0e15) return dash;
    // Fractions are dropped and hours do not wrap: 3725.9 s gives 1:02:05, and 90000 s gives
    // 25:00:00.
    const auto seconds = static_cast<std::int64_t>(span);
    const std::int64_t h = seconds / 3600;
    const std::int64_t m = (seconds / 60) % 60;
    const std::int64_t s = seconds % 60;
    return QString("%1:%2:%3").arg(h).arg(m, 2, 10, QChar('0')).arg(s, 2, 10, QChar('0'));
}

QStringList ExportSheet::rowTexts(const SessionInfo& session, bool current, const QLocale& locale) {
    QString start = dash;
    if (session.start) {
        const QDateTime time = localTime(*session.start);
        // Month abbreviation, day and year in the sheet's locale, then its short time.
        start = locale.toString(time.date(), QStringLiteral("MMM d, yyyy")) + ", " +
                locale.toString(time.time(), QLocale::ShortFormat);
    }
    return {QString::fromStdString(session.id + (current ? " (current)" : "")),
            start,
            durationText(session.start, session.end),
            session.eventCount ? QString::number(*session.eventCount) : dash,
            QString::fromStdString(std::to_string(session.frameCount)),
            session.endedCleanly ? QStringLiteral("normally") : QStringLiteral("abruptly / running")};
}

void ExportSheet::writeTable() {
    quietly(table_, [&] {
        table_->clearContents();
        const std::vector<SessionInfo>& sessions = model_.sessions();
        table_->setRowCount(static_cast<int>(sessions.size()));
        for (int row = 0; row < static_cast<int>(sessions.size()); ++row) {
            const SessionInfo& session = sessions[static_cast<std::size_t>(row)];
            const QStringList texts = rowTexts(session, model_.isCurrentSession(session), locale());
            for (int column = 0; column < texts.size(); ++column) {
                auto* item = new QTableWidgetItem(texts[column]);
                // Events and Frames hold numbers, so they are right-aligned.
                if (column >= 3 && column <= 4) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                if (column == 0) item->setData(Qt::UserRole, QString::fromStdString(session.id));
                table_->setItem(row, column, item);
            }
            // When the selected session is gone from the list, no row is chosen but selection_
            // stays; exportSelected then looks for it, finds nothing and does nothing.
            if (selection_ && session.id == *selection_) table_->selectRow(row);
        }
        if (!selection_) table_->clearSelection();
    });
}

void ExportSheet::writeControls() {
    export_->setEnabled(selection_.has_value() && !exporting_);
    refresh_->setEnabled(!exporting_);
    resultLabel_->setVisible(result_.has_value());
    resultLabel_->setText(result_ ? *result_ : QString());
}

void ExportSheet::exportSelected() {
    if (exporting_ || !selection_) return;
    const SessionInfo* session = nullptr;
    for (const SessionInfo& s : model_.sessions()) {
        if (s.id == *selection_) {
            session = &s;
            break;
        }
    }
    if (session == nullptr) return;
    // A copy, because the callback may run after the model's list of sessions has changed.
    const SessionInfo chosenSession = *session;
    if (choosing_) return;  // the chooser is already open
    choosing_ = true;
    // The chooser may answer after the sheet is gone; the QPointer then reads null and the answer
    // is dropped.
    QPointer<ExportSheet> self(this);
    chooser_->chooseFolder(this, "Export Here", [self, chosenSession](std::optional<std::filesystem::path> folder) {
        if (!self) return;
        self->choosing_ = false;
        // A cancelled or empty choice only frees the chooser again; an export that started in the
        // meantime keeps its place.
        if (!folder || folder->empty() || self->exporting_) return;
        self->exporting_ = true;
        self->writeControls();
        // The export goes into a folder named "Tessarune-" followed by the session's id, inside
        // the chosen one.
        self->model_.exportSession(chosenSession, *folder / ("Tessarune-" + chosenSession.id),
                                   self->includeFrames_->isChecked());
    });
}

void ExportSheet::exportFinished(const QString& line) {
    if (!exporting_) return;  // not this sheet's export
    exporting_ = false;
    result_ = line;
    writeControls();
}

}  // namespace tessarune
