#pragma once

#include <QScrollArea>
#include <vector>

#include "session/PanelData.hpp"

class QVBoxLayout;

namespace tessarune {

class AppModel;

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
};

}  // namespace tessarune
