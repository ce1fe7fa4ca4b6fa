#pragma once

// The small kit every view shares: titled sections, text styles and tones through the palette,
// icons for the symbol names the views use, a two-button stepper, locale integer fields and a
// slider over real values.
//
// No feedback loops: a view writes its widgets only inside `quietly` (or under its own
// QSignalBlocker) and connects its handlers only to signals a user causes (`clicked`,
// `activated`, slider pressed/moved/released, `committed`), so redrawing from a snapshot never
// sends an intent.

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QSlider>
#include <QString>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdint>
#include <optional>

namespace tessarune {

// Runs `write` with the object's signals blocked: for every write that comes from the model
// rather than from the user.
template <class Write>
void quietly(QObject* object, Write&& write) {
    const QSignalBlocker blocker(object);
    write();
}

// --- sheets and dialogs ---

// Shows a sheet, alert or confirmation of the main window without blocking the window: STOP and
// every other control stay usable, and a click on them is never swallowed. The dialog stays above
// its parent window and takes the keyboard focus.
void presentWithoutBlocking(QWidget* dialog);

// Widens an alert or confirmation so that the window manager shows its whole title: the bold title
// between the title bar's icon and buttons (about 90 pixels on each side). Call it once the box is
// set up, just before it is shown.
void makeRoomForTitle(QMessageBox* box);

// Moves a popup next to `anchor`: below it, left edges together, as far as the screen's available
// area allows; else shifted left, or above the anchor, so that all of it stays on the screen.
void placePopup(QWidget* popup, const QWidget* anchor);

// Scrolls the nearest scroll area around `widget` so that all of it shows, once the pending layout
// is done (a widget just made has no place yet).
void bringIntoView(QWidget* widget);

// --- value controls ---

// Lets a value control (a picker, a slider) take mouse-wheel notches only while it has the
// keyboard focus; without it a notch goes on to the control's parents, so the column or form it
// sits in scrolls. A notch never gives the focus either.
void takeWheelOnlyWithFocus(QWidget* control);

// --- wrapped text ---

// `text` with its number ranges and measures held together for line wrapping ("141–205 px." stays
// on one line): a word joiner on both sides of a dash between digits, a no-break space between a
// number and the unit after it. Both show nothing of their own.
QString keepNumbersTogether(const QString& text);

// --- text styles and tones ---

// The text sizes the views use, relative to the application's font.
enum class TextStyle { body, headline, caption, caption2, title, title2, title3 };

// The font of `style` derived from `base` (bold for headline).
QFont fontFor(TextStyle style, const QFont& base = QFont());
// Sets the widget's font to `style`, optionally bold.
void setTextStyle(QWidget* widget, TextStyle style, bool bold = false);

// Text colours. `secondary` is the palette's dimmed text; the others are fixed signal colours put
// into the widget's palette, so a widget's colour is always read from its palette.
enum class Tone { primary, secondary, orange, red, green };

// The colour of `tone` for a widget with `palette`.
QColor toneColor(Tone tone, const QPalette& palette);
// Puts the tone's colour into the widget's text roles (all colour groups) and keeps the tone in
// the property "tone" (its raw name) for tests.
void setTone(QWidget* widget, Tone tone);
// "primary", "secondary", "orange", "red", "green".
const char* rawValue(Tone tone);

// --- symbols ---

// The icon drawn for a symbol name ("ellipsis.circle.fill", "stop.fill", ...) in `color`; a null
// icon for a name the kit does not know.
QIcon symbolIcon(const QString& symbol, const QColor& color);
// True for every symbol name the kit draws.
bool isKnownSymbol(const QString& symbol);
// Shows the symbol on the button (in the button's text colour) and keeps its name in the
// property "symbol".
void setSymbol(QAbstractButton* button, const QString& symbol);
// The same for a label (a pixmap of `size` pixels).
void setSymbol(QLabel* label, const QString& symbol, int size = 16);

// --- Section ---

// A titled group: the title in upper case, caption font, bold, secondary tone; below it the
// content; 4 pixels between the elements; everything aligned to the left.
class Section : public QWidget {
    Q_OBJECT

public:
    explicit Section(const QString& title, QWidget* parent = nullptr);

    // The title as given ("Target & error"); the label shows it upper-cased.
    const QString& title() const { return title_; }
    QLabel* titleLabel() const { return titleLabel_; }
    // Where the content goes (below the title).
    QVBoxLayout* contentLayout() const { return layout_; }
    void addContent(QWidget* widget);

private:
    QString title_;
    QLabel* titleLabel_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
};

// --- Stepper ---

// Two small buttons, up ("increment") and down ("decrement"). The stepper holds no value: it only
// reports the clicks.
class Stepper : public QWidget {
    Q_OBJECT

public:
    explicit Stepper(QWidget* parent = nullptr);

    QToolButton* incrementButton() const { return up_; }
    QToolButton* decrementButton() const { return down_; }

signals:
    void incremented();
    void decremented();

private:
    QToolButton* up_ = nullptr;
    QToolButton* down_ = nullptr;
};

// --- IntegerField ---

// A field for a whole number in the widget's locale, without grouping separators, right-aligned.
// It follows locale changes (the shown text is written again in the new locale). Return commits:
// text that reads as a whole number (or a finite real that rounds to one within 64 bits) is
// committed; anything else is rejected, the field shows its value again and nothing is
// committed.
class IntegerField : public QLineEdit {
    Q_OBJECT

public:
    explicit IntegerField(QWidget* parent = nullptr);

    std::int64_t value() const { return value_; }
    // Shows `value` (no signal).
    void setValue(std::int64_t value);

    // The number in `text` read in `locale`: a whole number, or a finite real rounded halves away
    // from zero; none when unreadable, not finite or outside 64 bits.
    static std::optional<std::int64_t> parse(const QString& text, const QLocale& locale);
    // `value` in `locale` without grouping separators.
    static QString format(std::int64_t value, const QLocale& locale);

signals:
    // The user pressed Return on a readable number; `value()` already holds it.
    void committed(std::int64_t value);
    // The user pressed Return on text that is not a number.
    void rejected();

protected:
    void changeEvent(QEvent* event) override;

private:
    void submit();
    QLocale numberLocale() const;

    std::int64_t value_ = 0;
};

// --- RealSlider ---

// A horizontal slider over a real range with a fine integer track underneath. Its user signals
// are QSlider's `sliderPressed`, `sliderReleased` and `realMoved` (from `sliderMoved`) while the
// handle is dragged, and `stepped` when the user moves it by other means (the keys, the wheel
// while it has the focus, a click beside the handle). It takes wheel notches only with the focus.
class RealSlider : public QSlider {
    Q_OBJECT

public:
    static constexpr int resolution = 100000;

    explicit RealSlider(QWidget* parent = nullptr);

    void setRealRange(double lower, double upper);
    double lower() const { return lower_; }
    double upper() const { return upper_; }
    // The position as a real within the range.
    double realValue() const;
    // Moves to `value` (limited to the range) without any signal.
    void setRealValue(double value);
    // The real of a track position.
    double realAt(int position) const;

signals:
    void realMoved(double value);
    // Moved by a key, a wheel notch or a click on the track, to `value`.
    void stepped(double value);

private:
    double lower_ = 0.0;
    double upper_ = 1.0;
};

}  // namespace tessarune
