#pragma once

#include <QImage>
#include <QLabel>
#include <QWidget>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/Tessarune/AppModelFixture.hpp"

namespace tessarune {

// A launched model for the guiding panels' tests, with helpers to read what a widget shows.
class GuidingPanelsTest : public ::testing::Test, public AppModelFixture {
protected:
    void SetUp() override { launch(); }

    // The texts of every visible label below `widget`, in the order they were made.
    static std::vector<std::string> shownTexts(const QWidget* widget) {
        std::vector<std::string> texts;
        for (const QLabel* label : widget->findChildren<QLabel*>()) {
            if (label->isVisibleTo(widget) && !label->text().isEmpty()) texts.push_back(label->text().toStdString());
        }
        return texts;
    }
    static bool shows(const QWidget* widget, const std::string& text) {
        for (const std::string& shown : shownTexts(widget)) {
            if (shown == text) return true;
        }
        return false;
    }
    // The visible label showing `text`, or null.
    template <class W = QLabel>
    static W* labelShowing(const QWidget* widget, const QString& text) {
        for (W* label : widget->findChildren<W*>()) {
            if (label->isVisibleTo(widget) && label->text() == text) return label;
        }
        return nullptr;
    }
};

// The brightest pixel of the 5 × 5 neighbourhood of (x, y): probes an antialiased stroke.
inline QColor brightestNear(const QImage& image, int x, int y) {
    QColor best(0, 0, 0);
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            if (!image.valid(x + dx, y + dy)) continue;
            const QColor c = image.pixelColor(x + dx, y + dy);
            if (c.value() > best.value()) best = c;
        }
    }
    return best;
}

// The colour family of a probed pixel: "green", "orange", "yellow", "cyan", "red", "grey" or "black".
inline std::string family(const QColor& c) {
    if (c.value() < 40) return "black";
    if (c.hsvSaturationF() < 0.3) return "grey";
    const int hue = c.hsvHue();
    if (hue < 12 || hue >= 340) return "red";
    if (hue < 42) return "orange";
    if (hue < 65) return "yellow";
    if (hue >= 90 && hue < 170) return "green";
    if (hue >= 170 && hue < 215) return "cyan";
    return "other";
}

}  // namespace tessarune
