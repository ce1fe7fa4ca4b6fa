/*
 * Draws a small line chart in three steps. setContent stores the content, computeRanges derives
 * axis ranges and tick values from every finite point, band edge and rule, and paintEvent draws
 * from those stored ranges. map turns data values into widget coordinates inside plotArea, whose
 * top margin grows with the rows kept for rule letters. Grid lines are painted once into an image
 * keyed on size, pixel ratio, ranges, ticks and plot area, and that image is reused until one of
 * these changes. Rule letters are placed by placedLabels, and each distinct text is prepared once
 * as static text and kept in labelCache_.
 */
#include "Tessarune/PlotWidget.hpp"

#include <QPainter>
#include <QFontMetricsF>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <limits>

#include "Tessarune/ViewKit.hpp"
#include "core/Format.hpp"

namespace tessarune {

namespace {

// Room for the right-aligned vertical tick labels, which are drawn in a box leftMargin - 4 wide.
constexpr double leftMargin = 34.0;
constexpr double rightMargin = 6.0;
constexpr double minimumTopMargin = 12.0;  // room for one row of rule labels
// Height of one row of text below the plot; plotArea adds one such row for the tick labels and one
// for the axis label.
constexpr double tickLabelHeight = 14.0;

// A tick value as text: no more decimals than the step needs.
QString tickText(double value, double step) {
    // Decimals follow the step. A step of 0.2 gives ceil(0.699) = 1, and 0.05 gives ceil(1.301) =
    // 2. The 1e-9 keeps a step of exactly 0.1 at 1 even if the logarithm lands a hair above 1.
    // Steps of 1 or more give 0, and at most 6 are shown.
    int decimals = 0;
    if (step > 0 && step < 1) decimals = std::min(6, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
    // Ticks built by repeated addition can land a tiny amount off zero; snapping them avoids a
    // label such as "-0.0".
    if (std::abs(value) < step * 1e-9) value = 0.0;
    std::string text = formatFixed(value, decimals);
    // The leading ASCII hyphen becomes the typographic minus sign U+2212.
    if (!text.empty() && text.front() == '-') text.replace(0, 1, "\u2212");
    return QString::fromStdString(text);
}

}  // namespace

// Works on low and high in place, so the caller's range is widened to the outer ticks.
std::vector<double> niceTicks(double& low, double& high, int count) {
    // Non-finite ends fall back to the range 0 to 1.
    if (!std::isfinite(low) || !std::isfinite(high)) {
        low = 0.0;
        high = 1.0;
    }
    if (high < low) std::swap(low, high);
    // A range with equal ends is padded by a tenth of its value, and by at least 0.5. For example,
    // 3..3 becomes 2.5..3.5, and 20..20 becomes 18..22.
    if (high - low < 1e-12) {
        const double pad = std::max(std::abs(low) * 0.1, 0.5);
        low -= pad;
        high += pad;
    }
    // At least two intervals, so that rough is positive.
    count = std::max(count, 2);
    const double rough = (high - low) / count;
    // Worked example for 0..7 with count 5: rough is 1.4 and magnitude is 1. The factor 1 is too
    // small and 2 fits, so step is 2. high becomes ceil(3.5) * 2 = 8, and the ticks are 0, 2, 4,
    // 6, 8.
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    double step = magnitude;
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        step = factor * magnitude;
        if (step >= rough) break;
    }
    // The epsilons stop an end that already sits on a multiple of the step from moving out by a
    // whole step through rounding.
    low = std::floor(low / step + 1e-9) * step;
    high = std::ceil(high / step - 1e-9) * step;
    std::vector<double> ticks;
    // The small tolerance lets the last tick reach high despite accumulated addition error; the
    // cap of 100 bounds the loop.
    for (double v = low; v <= high + step * 1e-6 && ticks.size() < 100; v += step) ticks.push_back(v);
    return ticks;
}

PlotWidget::PlotWidget(QWidget* parent) : QWidget(parent) {
    // It fills its own background, so that drawing it again leaves its parents alone.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
}

// The accessible description names the band's edges as "low … high", or is empty without a band.
// Ranges are recomputed before the repaint, so map and paintEvent see the new ones.
void PlotWidget::setContent(Content content) {
    content_ = std::move(content);
    setAccessibleDescription(content_.band ? content_.band->lowLabel + QStringLiteral(" … ") + content_.band->highLabel
                                           : QString());
    computeRanges();
    update();
}

void PlotWidget::computeRanges() {
    // Bounds start inverted at infinity; the lambdas skip NaN and infinities, so with nothing
    // finite the bounds stay inverted and fall back to 0..1 below.
    double xLow = std::numeric_limits<double>::infinity(), xHigh = -xLow;
    double yLow = xLow, yHigh = -xLow;
    auto takeX = [&](double x) {
        if (!std::isfinite(x)) return;
        xLow = std::min(xLow, x);
        xHigh = std::max(xHigh, x);
    };
    auto takeY = [&](double y) {
        if (!std::isfinite(y)) return;
        yLow = std::min(yLow, y);
        yHigh = std::max(yHigh, y);
    };
    for (const Series& s : content_.series) {
        for (const QPointF& p : s.points) {
            takeX(p.x());
            takeY(p.y());
        }
    }
    if (content_.band) {
        takeY(content_.band->low);
        takeY(content_.band->high);
    }
    for (const VerticalRule& r : content_.verticalRules) takeX(r.x);
    for (const HorizontalRule& r : content_.horizontalRules) takeY(r.y);

    // A fixed x domain is used as given, with no x ticks, so neither vertical grid lines nor x
    // tick labels are drawn. The y axis stays automatic.
    if (content_.xDomain) {
        xRange_ = *content_.xDomain;
        xTicks_.clear();
    } else {
        if (xLow > xHigh) xLow = 0.0, xHigh = 1.0;
        xTicks_ = niceTicks(xLow, xHigh, 5);
        xRange_ = {xLow, xHigh};
    }
    if (yLow > yHigh) yLow = 0.0, yHigh = 1.0;
    yTicks_ = niceTicks(yLow, yHigh, content_.yTickCount);
    yRange_ = {yLow, yHigh};
}

QFont PlotWidget::letterFont() const {
    QFont letters = font();
    letters.setPointSizeF(8);
    return letters;
}

// At least 12 pixels, otherwise one letter row per ruleLabelRows. For example, an 11-pixel row
// with 3 rows gives 33.
double PlotWidget::topMargin() const {
    const double rowHeight = std::ceil(QFontMetricsF(letterFont()).height());
    return std::max(minimumTopMargin, rowHeight * std::max(1, content_.ruleLabelRows));
}

// Greedy placement: each labelled rule tries row 0 (the row touching the plot's top) first, then
// the rows above it, and takes the first row where its span is free. Positions come from map at
// the present size, so the result changes with the widget's width.
std::vector<PlotWidget::PlacedLabel> PlotWidget::placedLabels() const {
    std::vector<PlacedLabel> placed;
    const QFontMetricsF metrics(letterFont());
    const double rowHeight = std::ceil(metrics.height());
    const double bottom = topMargin();
    const int rows = std::max(1, content_.ruleLabelRows);
    // Where each row is taken up to, from left to right (the rules come in time order, but the
    // rows do not rely on it).
    std::vector<std::vector<std::pair<double, double>>> taken(static_cast<std::size_t>(rows));
    constexpr double gap = 1.0;
    for (const VerticalRule& r : content_.verticalRules) {
        if (r.label.isEmpty()) continue;
        const double width = std::ceil(metrics.horizontalAdvance(r.label));
        const double left = map(r.x, yRange_.first).x() - width / 2;
        const double right = left + width;
        for (int row = 0; row < rows; ++row) {
            auto& spans = taken[static_cast<std::size_t>(row)];
            const bool free = std::none_of(spans.begin(), spans.end(), [&](const std::pair<double, double>& s) {
                // Two spans clash when each starts before the other ends plus the gap, so letters
                // closer than one pixel count as overlapping.
                return left < s.second + gap && s.first < right + gap;
            });
            if (!free) continue;
            spans.emplace_back(left, right);
            placed.push_back({r.label, QRectF(left, bottom - rowHeight * (row + 1), width, rowHeight)});
            break;
        }
    }
    return placed;
}

QRectF PlotWidget::plotArea() const {
    // Example: with the x axis and an axis label, the bottom margin is 7 + 14 + 14 = 35.
    double bottom = 7.0;  // half a tick label below the lowest tick
    if (content_.showXAxis) bottom += tickLabelHeight;
    if (content_.showXAxis && !content_.xLabel.isEmpty()) bottom += tickLabelHeight;
    const double top = topMargin();
    const QRectF area(leftMargin, top, width() - leftMargin - rightMargin, height() - top - bottom);
    // When the widget is too small for the margins, the whole widget, at least 1 by 1, is used as
    // the plot area.
    return area.width() > 1 && area.height() > 1 ? area : QRectF(0, 0, std::max(1, width()), std::max(1, height()));
}

// Linear in both axes, with y flipped so that larger values sit higher. An empty span puts every
// value in the middle. For example, with x 0..10, area left 34 and width 260, x = 5 maps to 34 +
// 130 = 164. plotArea is evaluated on every call.
QPointF PlotWidget::map(double x, double y) const {
    const QRectF area = plotArea();
    const double xSpan = xRange_.second - xRange_.first;
    const double ySpan = yRange_.second - yRange_.first;
    const double px = area.left() + (xSpan > 0 ? (x - xRange_.first) / xSpan : 0.5) * area.width();
    const double py = area.bottom() - (ySpan > 0 ? (y - yRange_.first) / ySpan : 0.5) * area.height();
    return {px, py};
}

// The key includes the plot area because the top margin depends on the font and on ruleLabelRows,
// which no other field covers.
const QImage& PlotWidget::grid(qreal pixelRatio) {
    GridKey key{size(), pixelRatio, xRange_, yRange_, xTicks_, yTicks_, content_.showXAxis, plotArea()};
    if (gridKey_ && *gridKey_ == key) return grid_;
    gridKey_ = key;
    // Sized in device pixels: 300 by 160 at a ratio of 2 gives 600 by 320.
    grid_ = QImage((QSizeF(size()) * pixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
    // The key is already stored, so a null image is returned again until the size or axes change.
    if (grid_.isNull()) return grid_;  // nothing to draw on
    grid_.setDevicePixelRatio(pixelRatio);
    grid_.fill(Qt::transparent);
    QPainter painter(&grid_);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = key.area;
    painter.setPen(QPen(QColor(128, 128, 128, 50), 0.5));
    for (double tick : yTicks_) {
        const double y = map(xRange_.first, tick).y();
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    }
    if (content_.showXAxis) {
        for (double tick : xTicks_) {
            const double x = map(tick, yRange_.first).x();
            painter.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
        }
    }
    return grid_;
}

// The whole rect is filled first because the widget declares opaque painting. Drawing order is
// background, grid, tick labels, then the band, series and rules clipped to the plot, and finally
// the rule letters.
void PlotWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().brush(backgroundRole()));
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = plotArea();
    const QColor secondary = toneColor(Tone::secondary, palette());
    QFont small = font();
    // Tick labels use three quarters of the widget font, never below 6 points.
    small.setPointSizeF(std::max(6.0, small.pointSizeF() * 0.75));
    painter.setFont(small);

    // The grid, drawn once per size and axes and then kept.
    painter.drawImage(QPointF(0, 0), grid(painter.device()->devicePixelRatio()));

    // Vertical axis marks at the leading side.
    const double yStep = yTicks_.size() > 1 ? yTicks_[1] - yTicks_[0] : 1.0;
    // Label decimals follow the step between the first two ticks, or 1 when there are fewer than
    // two.
    for (double tick : yTicks_) {
        const QPointF at = map(xRange_.first, tick);
        painter.setPen(secondary);
        painter.drawText(QRectF(0, at.y() - 7, leftMargin - 4, 14), Qt::AlignRight | Qt::AlignVCenter,
                         tickText(tick, yStep));
    }
    if (content_.showXAxis) {
        const double xStep = xTicks_.size() > 1 ? xTicks_[1] - xTicks_[0] : 1.0;
        const QFontMetricsF metrics(small);
        for (double tick : xTicks_) {
            const QPointF at = map(tick, yRange_.first);
            painter.setPen(secondary);
            // Centred on its mark, but moved inside the widget where the mark is too near an edge
            // (the last mark sits on the right edge of the plot).
            const QString text = tickText(tick, xStep);
            const double textWidth = std::ceil(metrics.horizontalAdvance(text)) + 2;
            // Example: in a 300-wide widget, a 20-wide label for a mark at x 294 would start at
            // 284, and is clamped to 279.
            const double left = std::clamp(at.x() - textWidth / 2, 0.0, std::max(0.0, width() - textWidth - 1));
            painter.drawText(QRectF(left, area.bottom() + 1, textWidth, tickLabelHeight), Qt::AlignCenter, text);
        }
        if (!content_.xLabel.isEmpty()) {
            // The axis label is right-aligned in the row below the tick labels.
            painter.drawText(QRectF(area.left(), area.bottom() + tickLabelHeight, area.width(), tickLabelHeight),
                             Qt::AlignRight | Qt::AlignVCenter, content_.xLabel);
        }
    }

    painter.save();
    // Clipped to the plot widened by one pixel, so lines on its edges keep their full width while
    // points beyond the ranges, such as those outside a fixed x domain, are cut.
    painter.setClipRect(area.adjusted(-1, -1, 1, 1));
    if (content_.band) {
        const QPointF top = map(xRange_.first, content_.band->high);
        const QPointF bottom = map(xRange_.first, content_.band->low);
        // The band runs between its mapped high and low edges across the full plot width.
        painter.fillRect(QRectF(QPointF(area.left(), top.y()), QPointF(area.right(), bottom.y())), content_.band->fill);
    }
    for (const Series& s : content_.series) {
        if (s.points.empty()) continue;
        QPolygonF line;
        line.reserve(static_cast<qsizetype>(s.points.size()));
        for (const QPointF& p : s.points) line.append(map(p.x(), p.y()));
        // One-pixel lines take the raster engine's fast path; a plot redraws with every frame.
        painter.setPen(QPen(s.color, 1.0));
        painter.setBrush(Qt::NoBrush);
        // A series of one point shows as a single dot.
        if (line.size() == 1) {
            painter.drawPoint(line.front());
        } else {
            painter.drawPolyline(line);
        }
    }
    // Rules of one colour go out in one call: a plot may hold a few hundred. They are vertical
    // hairlines, drawn without antialiasing (on whole pixels), which is much cheaper.
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Rules are grouped only while consecutive rules share a colour. Colours A, A, B, A therefore
    // take three calls.
    for (std::size_t i = 0; i < content_.verticalRules.size();) {
        const QColor colour = content_.verticalRules[i].color;
        QVector<QLineF> lines;
        for (; i < content_.verticalRules.size() && content_.verticalRules[i].color == colour; ++i) {
            const double x = map(content_.verticalRules[i].x, yRange_.first).x();
            lines.append(QLineF(x, area.top(), x, area.bottom()));
        }
        painter.setPen(QPen(colour, 1.0));
        painter.drawLines(lines);
    }
    // Antialiasing is turned back on for horizontal rules, which may be dashed or wider than a
    // pixel.
    painter.setRenderHint(QPainter::Antialiasing, true);
    for (const HorizontalRule& r : content_.horizontalRules) {
        QPen pen(r.color, r.width);
        if (!r.dashes.isEmpty()) pen.setDashPattern(r.dashes);
        painter.setPen(pen);
        const double y = map(xRange_.first, r.y).y();
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    }
    // Restoring the state drops the clip, so the letters can be drawn in the margin above the
    // plot.
    painter.restore();

    // The rules' letters sit above the plot, centred on their rule, each in the lowest free row;
    // each letter is laid out once.
    const QFont letters = letterFont();
    painter.setFont(letters);
    painter.setPen(secondary);
    // The cache is keyed by text alone and keeps every distinct letter seen.
    for (const PlacedLabel& label : placedLabels()) {
        auto found = labelCache_.find(label.text);
        if (found == labelCache_.end()) {
            QStaticText text(label.text);
            text.prepare(QTransform(), letters);
            found = labelCache_.emplace(label.text, std::move(text)).first;
        }
        const QSizeF size = found->second.size();
        // Each letter is centred on its rule and sits on the bottom of its row.
        painter.drawStaticText(QPointF(label.rect.center().x() - size.width() / 2, label.rect.bottom() - size.height()),
                               found->second);
    }
}

}  // namespace tessarune
