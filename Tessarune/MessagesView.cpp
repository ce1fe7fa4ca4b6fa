#include "Tessarune/MessagesView.hpp"

#include <QDateTime>
#include <QRegularExpression>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QStyle>
#include <QVBoxLayout>
#include <cmath>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/PanelStyle.hpp"
#include "Tessarune/ViewKit.hpp"

namespace tessarune {

namespace {

struct LevelLook {
    const char* symbol;
    Tone tone;
};

LevelLook look(MessageRow::Kind kind) {
    switch (kind) {
        case MessageRow::Kind::warning:
            return {"exclamationmark.triangle", Tone::orange};
        case MessageRow::Kind::error: return {"xmark.octagon.fill", Tone::red};
        default: return {"info.circle", Tone::secondary};
    }
}

}  // namespace

QString hoursAndMinutesFormat(const QLocale& locale) {
    // Some locales' short style still carries seconds ("HH:mm:ss"); drop them with their separator.
    static const QRegularExpression seconds(QStringLiteral("[:.]?s+"));
    return locale.timeFormat(QLocale::ShortFormat).remove(seconds).trimmed();
}

namespace {

// Hours and minutes in the user's locale.
QString timeOfDay(Date date) {
    const auto ms = static_cast<qint64>(std::llround(date.secondsSince1970 * 1000.0));
    const QLocale locale = QLocale::system();
    return locale.toString(QDateTime::fromMSecsSinceEpoch(ms).time(), hoursAndMinutesFormat(locale));
}

QWidget* makeRow(const MessageRow& row, QWidget* parent) {
    auto* widget = new QWidget(parent);
    widget->setObjectName(QStringLiteral("messageRow"));
    widget->setProperty("kind", static_cast<int>(row.kind));
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(4, 2, 4, 2);
    const LevelLook level = look(row.kind);
    auto* icon = new QLabel(widget);
    icon->setObjectName(QStringLiteral("levelIcon"));
    setTone(icon, level.tone);
    setSymbol(icon, QString::fromLatin1(level.symbol), 14);
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    auto* text = new QLabel(QString::fromStdString(row.text), widget);
    text->setObjectName(QStringLiteral("messageText"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(text);
    if (row.kind == MessageRow::Kind::startupWarning) {
        setTone(text, Tone::secondary);
    } else if (row.date) {
        auto* time = new QLabel(timeOfDay(*row.date), widget);
        time->setObjectName(QStringLiteral("messageTime"));
        setTextStyle(time, TextStyle::caption2);
        setTone(time, Tone::secondary);
        column->addWidget(time);
    }
    layout->addLayout(column, 1);
    return widget;
}

}  // namespace

MessagesView::MessagesView(AppModel* model, QWidget* parent) : QScrollArea(parent), model_(model) {
    setObjectName(QStringLiteral("messages"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    list_ = new QWidget(this);
    layout_ = new QVBoxLayout(list_);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(2);
    layout_->addStretch(1);
    setWidget(list_);
    connect(model_, &AppModel::snapshotChanged, this, &MessagesView::sync);
    connect(model_, &AppModel::startupWarningsChanged, this, &MessagesView::sync);
    sync();
}

void MessagesView::sync() {
    std::vector<MessageRow> rows = messageRows(model_->startupWarnings(), model_->snapshot());
    if (rows == rows_) return;  // most snapshots carry the same messages
    // A row still shown keeps its widget; only new rows are made (a new message moves the
    // others down one place, and the oldest may leave).
    std::vector<QWidget*> widgets;
    widgets.reserve(rows.size());
    std::vector<bool> kept(rows_.size(), false);
    for (const MessageRow& row : rows) {
        QWidget* widget = nullptr;
        for (std::size_t i = 0; i < rows_.size() && !widget; ++i) {
            if (!kept[i] && rows_[i] == row) {
                kept[i] = true;
                widget = rowWidgets_[i];
            }
        }
        widgets.push_back(widget ? widget : makeRow(row, list_));
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (!kept[i]) delete rowWidgets_[i];  // leaves the layout with it
    }
    // Laid out in the new order above the closing stretch; the rows kept are moved only where
    // their place changed (moving all of them costs a few milliseconds). Listed among the children
    // in that order too.
    for (int index = 0; index < static_cast<int>(widgets.size()); ++index) {
        if (layout_->indexOf(widgets[index]) != index) {
            layout_->removeWidget(widgets[index]);
            layout_->insertWidget(index, widgets[index]);
        }
    }
    for (QWidget* widget : widgets) widget->raise();
    rows_ = std::move(rows);
    rowWidgets_ = std::move(widgets);
}

}  // namespace tessarune
