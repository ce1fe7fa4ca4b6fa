#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QWidget>
#include <string_view>

namespace tessarune::panelstyle {

// The named colours of the guiding panels.
QColor green();
QColor orange();
QColor red();
QColor cyan();
QColor yellow();
QColor blue();
QColor grey();
QColor secondary();  // dimmed text
QColor withAlpha(QColor colour, double opacity);

QString text(std::string_view utf8);

// Text styles.
void setTextColour(QWidget* widget, const QColor& colour);
void makeSecondary(QWidget* widget);
void makeCaptionHeading(QLabel* label);  // caption font, bold, secondary
void makeCallout(QWidget* widget);
void makeCaption(QWidget* widget);
void makeTitle3Bold(QWidget* widget);
// Digits of equal width, for values that change from frame to frame.
void useTabularDigits(QWidget* widget);

}  // namespace tessarune::panelstyle
