/*
 * Implements the shared view helpers: non-blocking dialogs, popup placement inside the screen's
 * available area, deferred scrolling, one shared event filter for wheel notches, regex gluing of
 * numbers, point-size scaling for text styles, palette tones, and a name-to-function table of
 * symbol painters that draw in a 64-unit box scaled to each pixmap size. Section, Stepper,
 * IntegerField and RealSlider build on these. Their model-facing setters write through `quietly`,
 * so only user actions (Return, dragging, keys, clicks) emit `committed`, `rejected`, `realMoved`
 * or `stepped`.
 */
#include "Tessarune/ViewKit.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QRegularExpression>
#include <QScreen>
#include <QApplication>
#include <QGridLayout>
#include <QSpacerItem>
#include <QScrollArea>
#include <QTimer>
#include <QCoreApplication>
#include <QVariant>
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <utility>

#include "core/Format.hpp"

namespace tessarune {

// --- sheets and dialogs ---

void presentWithoutBlocking(QWidget* dialog) {
    // NonModal is set before show() so the parent window keeps taking input; raise and
    // activateWindow then put the dialog on top and give it the keyboard focus.
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void makeRoomForTitle(QMessageBox* box) {
    // QMessageBox lays itself out in a grid; with any other layout the box is left as it is.
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (!grid) return;
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    // Worked example: a title 200 pixels wide in the bold application font gives a spacer of 200 +
    // 2 × 90 = 380 pixels.
    const int width = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + 2 * 90;
    // The spacer goes into a new row below the last and spans every column (at least one). It has
    // zero height and a fixed vertical policy, so it widens the box without making it taller.
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  std::max(1, grid->columnCount()));
}

void placePopup(QWidget* popup, const QWidget* anchor) {
    popup->adjustSize();
    // The larger of the frame size and the widget's own size is used, so a popup whose frame is
    // not known yet is still measured fully.
    const QSize size = popup->frameGeometry().size().expandedTo(popup->size());
    const QRect at(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    QScreen* screen = anchor->screen();
    // Without a screen there is no area to fit into. QRect's bottom() is the last row inside the
    // anchor, so one pixel lower is the first row below it.
    if (!screen) {
        popup->move(at.bottomLeft() + QPoint(0, 1));
        return;
    }
    const QRect area = screen->availableGeometry();
    QPoint place(at.left(), at.bottom() + 1);
    // Example: area right edge 1919, anchor 1800–1899, popup 300 wide: 1800 + 300 > 1920, so the
    // right edges are aligned at 1900 − 300 = 1600. If it still overflows, the next line pins it
    // to the screen's right edge.
    if (place.x() + size.width() > area.right() + 1) place.setX(std::max(at.right() + 1 - size.width(), area.left()));
    if (place.x() + size.width() > area.right() + 1) place.setX(area.right() + 1 - size.width());
    // When the popup is wider than the area, its left edge wins over its right.
    place.setX(std::max(place.x(), area.left()));
    // Flips above the anchor when opening below would cross the bottom of the area.
    if (place.y() + size.height() > area.bottom() + 1) place.setY(at.top() - size.height());
    // The upper bound is never below area.top(), so std::clamp gets a valid range even when the
    // popup is taller than the area; the top edge then wins.
    place.setY(std::clamp(place.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    popup->move(place);
}

void bringIntoView(QWidget* widget) {
    // A zero-delay shot with `widget` as context runs after the current event handling and is
    // dropped if the widget is destroyed first.
    QTimer::singleShot(0, widget, [widget] {
        QScrollArea* scroll = nullptr;
        // Walks up the parent chain to the nearest QScrollArea; with none there is nothing to
        // scroll.
        for (QWidget* w = widget->parentWidget(); w && !scroll; w = w->parentWidget()) scroll = qobject_cast<QScrollArea*>(w);
        if (!scroll) return;
        // Flushes pending layout requests so the widget has its final geometry before
        // ensureWidgetVisible measures it (no horizontal margin, 4 pixels vertically).
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        scroll->ensureWidgetVisible(widget, 0, 4);
    });
}

// --- value controls ---

namespace {

// Refuses wheel notches to the controls it watches while they lack the focus; a refused notch goes
// on to the parents.
class WheelWithFocusOnly final : public QObject {
public:
    // One filter object, made on first use, serves every control; it is never owned by a control.
    static WheelWithFocusOnly& instance() {
        static WheelWithFocusOnly filter;
        return filter;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Every event other than a wheel event passes through untouched.
        if (event->type() != QEvent::Wheel) return false;
        // The cast holds because this filter lives in an unnamed namespace and is installed only
        // by takeWheelOnlyWithFocus, which takes widgets.
        auto* control = static_cast<QWidget*>(watched);
        if (control->hasFocus()) return false;
        // Returning true keeps the event from the control; leaving it ignored lets the application
        // offer the wheel event to the parent widgets in turn.
        event->ignore();
        return true;
    }
};

}  // namespace

void takeWheelOnlyWithFocus(QWidget* control) {
    // With WheelFocus a notch would give the control the focus and so pass the filter. StrongFocus
    // keeps tab and click focus; other policies stay unchanged.
    if (control->focusPolicy() == Qt::WheelFocus) control->setFocusPolicy(Qt::StrongFocus);
    control->installEventFilter(&WheelWithFocusOnly::instance());
}

// --- wrapped text ---

QString keepNumbersTogether(const QString& text) {
    // A digit, then an en dash, em dash or hyphen, then a digit; all three are captured so the
    // replacement can put a word joiner (U+2060) on each side of the dash.
    static const QRegularExpression range(QStringLiteral("(\\d)([\u2013\u2014-])(\\d)"));
    // The lookahead demands whitespace, closing punctuation or the end after the unit: "3 ms." is
    // glued, "3 seconds" is not.
    static const QRegularExpression measure(QStringLiteral("(\\d) (px|mm|µm|ms|s|min|%|GB)(?=[\\s.,;:)]|$)"));
    QString glued = text;
    glued.replace(range, QStringLiteral("\\1\u2060\\2\u2060\\3"));
    glued.replace(measure, QStringLiteral("\\1\u00A0\\2"));
    return glued;
}

// --- text styles and tones ---

QFont fontFor(TextStyle style, const QFont& base) {
    // Proportions of a 13-point body text.
    double points = 13.0;
    bool bold = false;
    switch (style) {
        case TextStyle::body: points = 13.0; break;
        case TextStyle::headline: points = 13.0; bold = true; break;
        case TextStyle::caption: points = 10.0; break;
        case TextStyle::caption2: points = 9.0; break;
        case TextStyle::title: points = 22.0; break;
        case TextStyle::title2: points = 17.0; break;
        case TextStyle::title3: points = 15.0; break;
    }
    QFont font = base;
    // A font set in pixels reports a point size of −1, so 9 points is then the base. Example: a
    // 10-point base and `caption` give 10 × 10 / 13 ≈ 7.7 points.
    const double basePoints = base.pointSizeF() > 0 ? base.pointSizeF() : 9.0;
    font.setPointSizeF(basePoints * points / 13.0);
    if (bold) font.setBold(true);
    return font;
}

void setTextStyle(QWidget* widget, TextStyle style, bool bold) {
    // Derived from a default QFont rather than the widget's current font, so repeated calls never
    // compound the scaling.
    QFont font = fontFor(style, QFont());
    if (bold) font.setBold(true);
    widget->setFont(font);
}

QColor toneColor(Tone tone, const QPalette& palette) {
    switch (tone) {
        case Tone::primary: return palette.color(QPalette::Active, QPalette::WindowText);
        case Tone::secondary: return palette.color(QPalette::Active, QPalette::PlaceholderText);
        case Tone::orange: return QColor(255, 149, 0);
        case Tone::red: return QColor(255, 59, 48);
        case Tone::green: return QColor(52, 199, 89);
    }
    // Reached only when `tone` holds a value outside the enumerators.
    return palette.color(QPalette::WindowText);
}

const char* rawValue(Tone tone) {
    // Indexed by the enum's underlying value, so this order must match Tone's declaration.
    constexpr std::array<const char*, 5> names{"primary", "secondary", "orange", "red", "green"};
    return names[static_cast<std::size_t>(tone)];
}

void setTone(QWidget* widget, Tone tone) {
    QPalette palette = widget->palette();
    // The tone is taken from the application's palette, so a widget can change tone again.
    const QColor color = toneColor(tone, QPalette());
    // All three colour groups get the same colour, so the text keeps its tone in an inactive
    // window and when disabled. The three roles cover labels, inputs and buttons.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            palette.setColor(group, role, color);
        }
    }
    widget->setPalette(palette);
    widget->setProperty("tone", QString::fromLatin1(rawValue(tone)));
}

// --- symbols ---

namespace {

using Draw = void (*)(QPainter&, const QColor&);

// Every symbol is drawn in a 64 × 64 box.
constexpr double box = 64.0;

// CompositionMode_Clear makes whatever `draw` paints erase to transparent, whatever the pen
// colour. save/restore brings back the previous mode, pen and brush.
void clearShape(QPainter& p, const std::function<void()>& draw) {
    p.save();
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    draw();
    p.restore();
}

void threeDots(QPainter& p, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (double x : {19.0, 32.0, 45.0}) p.drawEllipse(QPointF(x, 32), 4, 4);
}

void ellipsisCircle(QPainter& p, const QColor& c) {
    p.setPen(QPen(c, 4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(32, 32), 27, 27);
    threeDots(p, c);
}

void ellipsisCircleFill(QPainter& p, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(32, 32), 29, 29);
    clearShape(p, [&] {
        // The cleared dots are half a unit wider in radius than those of threeDots.
        for (double x : {19.0, 32.0, 45.0}) p.drawEllipse(QPointF(x, 32), 4.5, 4.5);
    });
}

void circleFill(QPainter& p, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(32, 32), 26, 26);
}

void checkmarkSealFill(QPainter& p, const QColor& c) {
    QPolygonF seal;
    // 24 vertices at 15° steps alternate between radii 30 and 26, giving a rim with 12 points.
    for (int i = 0; i < 24; ++i) {
        double angle = i * std::numbers::pi / 12.0;
        double r = (i % 2 == 0) ? 30.0 : 26.0;
        seal << QPointF(32 + r * std::cos(angle), 32 + r * std::sin(angle));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPolygon(seal);
    clearShape(p, [&] {
        p.setPen(QPen(Qt::black, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF({QPointF(20, 33), QPointF(29, 42), QPointF(45, 23)}));
    });
}

// `inset` lowers the apex and pulls the base corners in. Example: triangle(2) is (32, 8), (58,
// 55), (6, 55).
QPolygonF triangle(double inset) {
    return QPolygonF({QPointF(32, 6 + inset), QPointF(60 - inset, 56 - inset / 2), QPointF(4 + inset, 56 - inset / 2)});
}

void exclamationTriangle(QPainter& p, const QColor& c) {
    p.setPen(QPen(c, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPolygon(triangle(2));
    p.setPen(QPen(c, 5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(32, 24), QPointF(32, 39));
    p.drawPoint(QPointF(32, 47));
}

void exclamationTriangleFill(QPainter& p, const QColor& c) {
    p.setPen(QPen(c, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(c);
    p.drawPolygon(triangle(2));
    clearShape(p, [&] {
        p.setPen(QPen(Qt::black, 5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(32, 24), QPointF(32, 39));
        p.drawPoint(QPointF(32, 47));
    });
}

void infoCircle(QPainter& p, const QColor& c) {
    p.setPen(QPen(c, 4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(32, 32), 27, 27);
    p.setPen(QPen(c, 5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(32, 29), QPointF(32, 45));
    p.drawPoint(QPointF(32, 19));
}

void moonStars(QPainter& p, const QColor& c) {
    QPainterPath moon;
    moon.addEllipse(QPointF(28, 36), 22, 22);
    QPainterPath bite;
    bite.addEllipse(QPointF(40, 28), 18, 18);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    // Subtracting the offset circle leaves a crescent.
    p.drawPath(moon.subtracted(bite));
    p.drawEllipse(QPointF(50, 10), 3.5, 3.5);
    p.drawEllipse(QPointF(58, 24), 2.5, 2.5);
}

void recordCircleFill(QPainter& p, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(32, 32), 29, 29);
    clearShape(p, [&] {
        p.setPen(QPen(Qt::black, 4));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(32, 32), 15, 15);
    });
}

void stopFill(QPainter& p, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(10, 10, 44, 44), 6, 6);
}

void sunWithBadge(QPainter& p, const QColor& c) {
    p.setPen(QPen(c, 4, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const QPointF centre(26, 28);
    p.drawEllipse(centre, 10, 10);
    // Eight rays at 45° steps, each running from radius 16 to 22 around the sun's centre.
    for (int i = 0; i < 8; ++i) {
        double angle = i * std::numbers::pi / 4.0;
        p.drawLine(centre + QPointF(16 * std::cos(angle), 16 * std::sin(angle)),
                   centre + QPointF(22 * std::cos(angle), 22 * std::sin(angle)));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPolygon(QPolygonF({QPointF(50, 36), QPointF(63, 62), QPointF(37, 62)}));
    clearShape(p, [&] {
        p.setPen(QPen(Qt::black, 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(50, 44), QPointF(50, 53));
        p.drawPoint(QPointF(50, 58));
    });
}

void testtubes(QPainter& p, const QColor& c) {
    p.setPen(QPen(c, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(14, 6, 14, 52), 7, 7);
    p.drawRoundedRect(QRectF(36, 6, 14, 52), 7, 7);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(16, 34, 10, 22), 5, 5);
    p.drawRoundedRect(QRectF(38, 28, 10, 28), 5, 5);
}

void xmarkOctagonFill(QPainter& p, const QColor& c) {
    QPolygonF octagon;
    for (int i = 0; i < 8; ++i) {
        // The π/8 offset puts edges, not corners, at the top, bottom and sides.
        double angle = std::numbers::pi / 8.0 + i * std::numbers::pi / 4.0;
        octagon << QPointF(32 + 29 * std::cos(angle), 32 + 29 * std::sin(angle));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPolygon(octagon);
    clearShape(p, [&] {
        p.setPen(QPen(Qt::black, 6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(22, 22), QPointF(42, 42));
        p.drawLine(QPointF(42, 22), QPointF(22, 42));
    });
}

struct SymbolEntry {
    const char* name;
    Draw draw;
};

// The size in the template must equal the number of entries. drawerFor compares names exactly, so
// spelling and case matter.
constexpr std::array<SymbolEntry, 13> symbols{{
    {"checkmark.seal.fill", checkmarkSealFill},
    {"circle.fill", circleFill},
    {"ellipsis.circle", ellipsisCircle},
    {"ellipsis.circle.fill", ellipsisCircleFill},
    {"exclamationmark.triangle", exclamationTriangle},
    {"exclamationmark.triangle.fill", exclamationTriangleFill},
    {"info.circle", infoCircle},
    {"moon.stars", moonStars},
    {"record.circle.fill", recordCircleFill},
    {"stop.fill", stopFill},
    {"sun.max.trianglebadge.exclamationmark", sunWithBadge},
    {"testtube.2", testtubes},
    {"xmark.octagon.fill", xmarkOctagonFill},
}};

// Linear search; nullptr for an unknown name, which every caller checks.
Draw drawerFor(const QString& symbol) {
    for (const SymbolEntry& entry : symbols) {
        if (symbol == QLatin1String(entry.name)) return entry.draw;
    }
    return nullptr;
}

QPixmap symbolPixmap(Draw draw, const QColor& color, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Maps the 64-unit box onto the pixmap. Example: size 16 gives a factor of 0.25, so
    // circleFill's radius 26 becomes 6.5 pixels.
    painter.scale(size / box, size / box);
    draw(painter, color);
    return pixmap;
}

}  // namespace

bool isKnownSymbol(const QString& symbol) { return drawerFor(symbol) != nullptr; }

QIcon symbolIcon(const QString& symbol, const QColor& color) {
    Draw draw = drawerFor(symbol);
    if (draw == nullptr) return {};
    QIcon icon;
    // Four sizes let QIcon pick the nearest pixmap for each size it is asked for.
    for (int size : {16, 22, 32, 64}) icon.addPixmap(symbolPixmap(draw, color, size));
    return icon;
}

void setSymbol(QAbstractButton* button, const QString& symbol) {
    // The colour is read now and baked into the pixmaps, so after a tone or palette change the
    // symbol must be set again to follow it.
    button->setIcon(symbolIcon(symbol, button->palette().color(QPalette::ButtonText)));
    button->setProperty("symbol", symbol);
}

void setSymbol(QLabel* label, const QString& symbol, int size) {
    Draw draw = drawerFor(symbol);
    // An unknown name clears the pixmap but is still recorded in the property.
    label->setPixmap(draw ? symbolPixmap(draw, label->palette().color(QPalette::WindowText), size) : QPixmap());
    label->setProperty("symbol", symbol);
}

// --- Section ---

Section::Section(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(4);
    // Keeps the title and the content at the top when the section is taller than they need.
    layout_->setAlignment(Qt::AlignTop);
    // The label shows the upper-cased text while `title_` keeps it as given.
    titleLabel_ = new QLabel(title.toUpper(), this);
    titleLabel_->setObjectName("sectionTitle");
    setTextStyle(titleLabel_, TextStyle::caption, true);
    setTone(titleLabel_, Tone::secondary);
    layout_->addWidget(titleLabel_, 0, Qt::AlignLeft);
}

void Section::addContent(QWidget* widget) { layout_->addWidget(widget); }

// --- Stepper ---

Stepper::Stepper(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    up_ = new QToolButton(this);
    up_->setObjectName("increment");
    up_->setArrowType(Qt::UpArrow);
    down_ = new QToolButton(this);
    down_->setObjectName("decrement");
    down_->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {up_, down_}) {
        b->setAutoRaise(true);
        // Fixed 18 × 11 buttons stacked without spacing. NoFocus keeps a click from taking the
        // focus away from a neighbouring field.
        b->setFixedSize(18, 11);
        b->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(b);
    }
    connect(up_, &QToolButton::clicked, this, &Stepper::incremented);
    connect(down_, &QToolButton::clicked, this, &Stepper::decremented);
}

// --- IntegerField ---

IntegerField::IntegerField(QWidget* parent) : QLineEdit(parent) {
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setText(format(value_, numberLocale()));
    // Only Return submits; losing the focus leaves the text as typed, uncommitted.
    connect(this, &QLineEdit::returnPressed, this, &IntegerField::submit);
}

QLocale IntegerField::numberLocale() const {
    QLocale l = locale();
    l.setNumberOptions(l.numberOptions() | QLocale::OmitGroupSeparator);
    return l;
}

QString IntegerField::format(std::int64_t value, const QLocale& locale) {
    QLocale l = locale;
    l.setNumberOptions(l.numberOptions() | QLocale::OmitGroupSeparator);
    return l.toString(static_cast<qlonglong>(value));
}

std::optional<std::int64_t> IntegerField::parse(const QString& text, const QLocale& locale) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    QLocale l = locale;
    // Grouping separators that a user types are accepted, never shown.
    l.setNumberOptions(QLocale::DefaultNumberOptions);
    bool ok = false;
    // Whole numbers are tried first so large integers stay exact. Only then is a real read: "2.5"
    // gives 3 and "−2.5" gives −3.
    qlonglong whole = l.toLongLong(trimmed, &ok);
    if (ok) return static_cast<std::int64_t>(whole);
    double real = l.toDouble(trimmed, &ok);
    if (!ok || !std::isfinite(real)) return std::nullopt;
    const double rounded = roundHalfAwayFromZero(real);
    // 2^63 is the first double outside the range.
    if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

void IntegerField::setValue(std::int64_t value) {
    value_ = value;
    // Blocking keeps textChanged and the like from reaching listeners for a write that comes from
    // the model.
    quietly(this, [&] { setText(format(value_, numberLocale())); });
}

void IntegerField::submit() {
    std::optional<std::int64_t> parsed = parse(text(), numberLocale());
    if (!parsed) {
        // The last good value is shown again before `rejected` is emitted, so its listeners
        // already see the restored text.
        setValue(value_);
        emit rejected();
        return;
    }
    setValue(*parsed);
    // setValue runs first so that value() already holds the new number when slots run.
    emit committed(*parsed);
}

void IntegerField::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    // Rewrites the stored value in the new locale; the typed text is discarded.
    if (event->type() == QEvent::LocaleChange) setValue(value_);
}

// --- RealSlider ---

RealSlider::RealSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    // The track has 100000 integer positions; the real range is mapped onto them by realAt and
    // setRealValue.
    setRange(0, resolution);
    // A key press moves it by a hundredth of the track, a wheel notch by three.
    setSingleStep(resolution / 100);
    setPageStep(resolution / 10);
    takeWheelOnlyWithFocus(this);
    connect(this, &QSlider::sliderMoved, this, [this](int position) { emit realMoved(realAt(position)); });
    // The model writes the slider with its signals blocked, so a change seen here is the user's.
    connect(this, &QSlider::valueChanged, this, [this](int position) {
        // valueChanged also fires during a drag, which is already reported by realMoved, so
        // `stepped` is emitted only while the handle is not held down.
        if (!isSliderDown()) emit stepped(realAt(position));
    });
}

void RealSlider::setRealRange(double lower, double upper) {
    lower_ = lower;
    // An inverted range collapses to a single point at `lower`.
    upper_ = upper > lower ? upper : lower;
}

double RealSlider::realAt(int position) const {
    if (upper_ <= lower_) return lower_;
    // Example: range 0 to 2, position 25000 gives 0 + 2 × 0.25 = 0.5.
    return lower_ + (upper_ - lower_) * (static_cast<double>(position) / resolution);
}

double RealSlider::realValue() const { return realAt(sliderPosition()); }

void RealSlider::setRealValue(double value) {
    int position = 0;
    // A degenerate range or a non-finite value puts the handle at position 0.
    if (upper_ > lower_ && std::isfinite(value)) {
        double fraction = (value - lower_) / (upper_ - lower_);
        if (fraction < 0) fraction = 0;
        if (fraction > 1) fraction = 1;
        // Example: range 10 to 20 and value 12.345 give a fraction of 0.2345, so position 23450.
        position = static_cast<int>(std::lround(fraction * resolution));
    }
    quietly(this, [&] {
        setValue(position);
        // Both the value and the handle position are set, and signals are blocked, so neither
        // `stepped` nor `realMoved` fires.
        setSliderPosition(position);
    });
}

}  // namespace tessarune
