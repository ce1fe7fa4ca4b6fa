/*
 * A push button that asks the model to stop guiding when clicked and repaints itself after each
 * model snapshot. When the model allows stopping, it is enabled and red with a fixed tooltip;
 * otherwise it is disabled and grey, and the tooltip gives the model's reason. The constructor
 * wires both signals, then syncs once so the button matches the model before any snapshot arrives.
 */
#include "Tessarune/StopButton.hpp"

#include <QStyle>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/PanelStyle.hpp"
#include "Tessarune/ViewKit.hpp"
#include "Tessarune/model/PanelData.hpp"

namespace tessarune {

StopButton::StopButton(AppModel* model, QWidget* parent) : QPushButton(parent), model_(model) {
    setObjectName(QStringLiteral("stopGuiding"));
    setText(QStringLiteral("STOP GUIDING"));
    setMinimumHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setTextStyle(this, TextStyle::title3, true);
    setAutoFillBackground(true);
    setFlat(true);  // filled by its palette
    // The stop request goes ahead of every intent still waiting.
    connect(this, &QPushButton::clicked, this, [this] { model_->stopGuiding(); });
    connect(model_, &AppModel::snapshotChanged, this, &StopButton::sync);
    sync();
}

void StopButton::sync() {
    const bool red = model_->isEnabled(ControlKind::stopGuiding);
    const QString tooltip = red ? panelstyle::text(stopButtonTooltip)
                                : QString::fromStdString(model_->disabledReason(ControlKind::stopGuiding));
    setEnabled(red);
    // The tooltip is set only when its text differs, so repeated snapshots leave it untouched.
    if (tooltip != toolTip()) setToolTip(tooltip);
    // The fill and the symbol follow the colour; they are made again only when it changes.
    if (painted_ && red == red_) return;
    // painted_ forces the first pass to paint, even though red_ starts false and may already
    // match.
    painted_ = true;
    red_ = red;
    QPalette palette = this->palette();
    const QColor fill = red_ ? toneColor(Tone::red, palette) : panelstyle::grey();
    // All three colour groups get the same fill, so the colour holds when the window is inactive
    // or the button is disabled.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Button, fill);
        palette.setColor(group, QPalette::Window, fill);
        palette.setColor(group, QPalette::ButtonText, Qt::white);
    }
    setPalette(palette);
    setSymbol(this, QStringLiteral("stop.fill"));
}

}  // namespace tessarune
