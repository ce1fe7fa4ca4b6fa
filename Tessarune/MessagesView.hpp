#pragma once

#include <QScrollArea>
#include <QString>
#include <vector>

#include "Tessarune/model/PanelData.hpp"

class QLocale;
class QVBoxLayout;

namespace tessarune {

class AppModel;

// The locale's short time style with hours and minutes only (no seconds), for message times.
QString hoursAndMinutesFormat(const QLocale& locale);

// The start-up warnings of this launch, then the session's messages, newest first.
class MessagesView : public QScrollArea {
    Q_OBJECT

public:
    explicit MessagesView(AppModel* model, QWidget* parent = nullptr);

    const std::vector<MessageRow>& rows() const { return rows_; }

private:
    void sync();

    AppModel* model_;
    QWidget* list_;
    QVBoxLayout* layout_;
    std::vector<MessageRow> rows_;
    std::vector<QWidget*> rowWidgets_;  // one per row, in the same order
};

}  // namespace tessarune
