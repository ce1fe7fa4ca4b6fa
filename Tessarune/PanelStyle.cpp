#include "Tessarune/PanelStyle.hpp"

#include <QPalette>

namespace tessarune::panelstyle {

QColor green() { return QColor(52, 199, 89); }
QColor orange() { return QColor(255, 149, 0); }
QColor red() { return QColor(255, 59, 48); }
QColor cyan() { return QColor(50, 173, 230); }
QColor yellow() { return QColor(255, 204, 0); }
QColor blue() { return QColor(0, 122, 255); }
QColor grey() { return QColor(142, 142, 147); }
QColor secondary() { return QColor(142, 142, 147); }

QColor withAlpha(QColor colour, double opacity) {
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

QString text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

void makeSecondary(QWidget* widget) { setTextColour(widget, secondary()); }

namespace {
void scaleFont(QWidget* widget, double factor, bool bold) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    widget->setFont(font);
}
}  // namespace

void makeCaptionHeading(QLabel* label) {
    scaleFont(label, 0.85, true);
    makeSecondary(label);
}
void makeCallout(QWidget* widget) { scaleFont(widget, 0.95, false); }
void makeCaption(QWidget* widget) { scaleFont(widget, 0.85, false); }
void makeTitle3Bold(QWidget* widget) { scaleFont(widget, 1.35, true); }

void useTabularDigits(QWidget* widget) {
    QFont font = widget->font();
    font.setFamilies({QStringLiteral("DejaVu Sans")});
    widget->setFont(font);
}

}  // namespace tessarune::panelstyle
