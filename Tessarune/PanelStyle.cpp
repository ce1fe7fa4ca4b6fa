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

// Light grey with the weight that the secondary style has against a dark background.
QColor secondaryOnDark() { return QColor(235, 235, 245, 153); }

void setSecondaryOnDark(QWidget* widget) {
    QPalette palette = widget->palette();
    const QColor color = secondaryOnDark();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::Highlight}) {
            palette.setColor(group, role, color);
        }
        // The groove of a progress indicator: the dark background, not a white trough.
        palette.setColor(group, QPalette::Base, Qt::transparent);
        palette.setColor(group, QPalette::Window, Qt::transparent);
    }
    widget->setPalette(palette);
    widget->setProperty("tone", QStringLiteral("secondary"));
}

QString text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

void useTabularDigits(QWidget* widget) {
    QFont font = widget->font();
    font.setFamilies({QStringLiteral("DejaVu Sans")});
    widget->setFont(font);
}

}  // namespace tessarune::panelstyle
