#include "Tessarune/PanelStyle.hpp"

namespace tessarune::panelstyle {

QColor cyan() { return QColor(50, 173, 230); }
QColor yellow() { return QColor(255, 204, 0); }
QColor blue() { return QColor(0, 122, 255); }
QColor grey() { return QColor(142, 142, 147); }

QColor withAlpha(QColor colour, double opacity) {
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

QString text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

void useTabularDigits(QWidget* widget) {
    QFont font = widget->font();
    font.setFamilies({QStringLiteral("DejaVu Sans")});
    widget->setFont(font);
}

}  // namespace tessarune::panelstyle
