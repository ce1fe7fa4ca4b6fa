#pragma once

#include <QPushButton>

namespace tessarune {

class AppModel;

// The large STOP GUIDING button: red and enabled only while guiding or calibrating.
class StopButton : public QPushButton {
    Q_OBJECT

public:
    explicit StopButton(AppModel* model, QWidget* parent = nullptr);

    // True while it is tinted red (stopping is possible).
    bool isRed() const { return red_; }

private:
    void sync();

    AppModel* model_;
    bool red_ = false;
    bool painted_ = false;  // the fill and symbol were set at least once
};

}  // namespace tessarune
