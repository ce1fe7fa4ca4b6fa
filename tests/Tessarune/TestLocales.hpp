#pragma once

#include <QLocale>

namespace tessarune {

// The locales the number fields are checked in: a decimal point and a decimal comma.
inline const QLocale english(QLocale::English, QLocale::UnitedStates);
inline const QLocale german(QLocale::German, QLocale::Germany);

}  // namespace tessarune
