#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <string_view>

// What the guiding panels add to the shared view kit: the plot and overlay colours the kit's tones
// do not cover, and digits of equal width.
namespace tessarune::panelstyle {

QColor cyan();
QColor yellow();
QColor blue();
QColor grey();
QColor withAlpha(QColor colour, double opacity);

// The dimmed (secondary) text colour for text on a black background, where the palette's
// secondary colour, a translucent dark grey, would not show.
QColor secondaryOnDark();
// Gives the widget's text roles (and a progress indicator's bar) that colour; the "tone" property
// reads "secondary", as for `setTone`.
void setSecondaryOnDark(QWidget* widget);

QString text(std::string_view utf8);

// Digits of equal width (DejaVu Sans), for values that change from frame to frame.
void useTabularDigits(QWidget* widget);

}  // namespace tessarune::panelstyle
