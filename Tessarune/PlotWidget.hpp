#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QStaticText>
#include <QString>
#include <QVector>
#include <QWidget>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tessarune {

// A small line chart of our own: automatic axes, line series, a horizontal band, vertical rules
// with a letter above them and horizontal rules. Drawn in that order. The rules' letters stand in
// rows above the plot, so that letters of rules close together (pulses on both axes at once) do
// not print over each other.
class PlotWidget : public QWidget {
    Q_OBJECT

public:
    struct Series {
        QColor color;
        std::vector<QPointF> points;  // joined in order
    };
    struct Band {  // across the whole width
        double low = 0.0;
        double high = 0.0;
        QColor fill;
        QString lowLabel;  // the names of its edges, for assistive tools
        QString highLabel;
    };
    struct VerticalRule {  // across the whole height, its label above the top
        double x = 0.0;
        QColor color;
        QString label;
    };
    struct HorizontalRule {  // across the whole width
        double y = 0.0;
        QColor color;
        qreal width = 1.0;
        QVector<qreal> dashes;  // empty: solid
    };
    struct Content {
        std::vector<Series> series;
        std::optional<Band> band;
        std::vector<VerticalRule> verticalRules;
        std::vector<HorizontalRule> horizontalRules;
        std::optional<std::pair<double, double>> xDomain;  // none: automatic
        bool showXAxis = true;
        QString xLabel;
        int yTickCount = 5;  // about this many values on the vertical axis
        int ruleLabelRows = 1;  // rows of room above the plot for the rules' letters
    };
    // A rule's letter where it is drawn.
    struct PlacedLabel {
        QString text;
        QRectF rect;
    };

    explicit PlotWidget(QWidget* parent = nullptr);

    void setContent(Content content);
    const Content& content() const { return content_; }

    // Where a value lands in the widget (for the painter and for tests).
    QPointF map(double x, double y) const;
    QRectF plotArea() const;
    // Where the rules' letters go at the present size: centred over their rule, in the lowest row
    // free there; a letter that finds no row free is left out (its rule is drawn all the same).
    std::vector<PlacedLabel> placedLabels() const;
    std::pair<double, double> xRange() const { return xRange_; }
    std::pair<double, double> yRange() const { return yRange_; }
    std::vector<double> yTicks() const { return yTicks_; }

    QSize sizeHint() const override { return {300, 160}; }
    QSize minimumSizeHint() const override { return {80, 40}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void computeRanges();
    double topMargin() const;
    QFont letterFont() const;
    // The grid lines on a transparent layer, made again only when the size or the axes change.
    const QImage& grid(qreal pixelRatio);

    struct GridKey {
        QSize size;
        qreal pixelRatio = 1.0;
        std::pair<double, double> xRange;
        std::pair<double, double> yRange;
        std::vector<double> xTicks;
        std::vector<double> yTicks;
        bool showXAxis = true;
        QRectF area;
        bool operator==(const GridKey&) const = default;
    };

    Content content_;
    std::pair<double, double> xRange_{0.0, 1.0};
    std::pair<double, double> yRange_{0.0, 1.0};
    std::vector<double> xTicks_;
    std::vector<double> yTicks_;
    std::map<QString, QStaticText> labelCache_;
    QImage grid_;
    std::optional<GridKey> gridKey_;
};

// Round values for an axis from `low` to `high`: about `count` of them at a step of 1, 2 or 5
// times a power of ten. Widens the range to the outer ticks.
std::vector<double> niceTicks(double& low, double& high, int count);

}  // namespace tessarune
