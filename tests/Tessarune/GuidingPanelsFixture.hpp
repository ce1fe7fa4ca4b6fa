#pragma once

#include <QAbstractButton>
#include <QComboBox>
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

// What is cut off below `root`, one description per fault: a visible widget reaching outside its
// parent or `root`, a one-line text wider than its label, a wrapped text lower than its lines, a
// button or picker narrower than its content. A text that ends in "…" on purpose (property
// "elided") counts as whole. Widgets of a fixed width are checked by their text
// only (their width is made on purpose).
inline std::vector<std::string> cutOff(const QWidget* root) {
    std::vector<std::string> faults;
    const auto placed = [root](const QWidget* w) { return QRect(w->mapTo(root, QPoint(0, 0)), w->size()); };
    for (const QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root) || w->isWindow()) continue;
        std::string name = std::string(w->metaObject()->className()) + " '" + w->objectName().toStdString() + "'";
        const auto* label = qobject_cast<const QLabel*>(w);
        if (label) name += " \"" + label->text().toStdString() + "\"";
        const QRect at = placed(w);
        if (!root->rect().contains(at)) faults.push_back(name + " reaches outside");
        if (w->parentWidget() != root && !placed(w->parentWidget()).contains(at)) {
            faults.push_back(name + " reaches outside its parent");
        }
        const bool fixedWidth = w->minimumWidth() == w->maximumWidth();
        if (label && !label->text().isEmpty() && label->textFormat() != Qt::RichText) {
            if (label->wordWrap()) {
                if (label->height() < label->heightForWidth(label->width())) faults.push_back(name + " is cut below");
            } else if (!label->property("elided").toBool() &&
                       label->fontMetrics().horizontalAdvance(label->text()) > label->contentsRect().width()) {
                faults.push_back(name + " is too narrow for its text");
            }
        } else if (qobject_cast<const QComboBox*>(w)) {
            if (w->width() < w->minimumSizeHint().width()) faults.push_back(name + " is too narrow for its entries");
        } else if (qobject_cast<const QAbstractButton*>(w) && !fixedWidth) {
            if (w->width() < w->sizeHint().width()) faults.push_back(name + " is too narrow");
        }
    }
    return faults;
}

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
