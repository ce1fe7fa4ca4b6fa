/*
 * Implements the settings controls, each bound to a value through a getter and a setter. Every
 * control reads through the getter when it is built and on refresh, writes only real user edits
 * through the setter, and emits edited only after such a write. SettingRow lays out a title, an
 * info button and the control, and creates a HelpPopup on first use; the popup's hide callback
 * keeps the row's showing flag in step when the popup closes itself. NumberField formats and
 * parses in the widget's locale, and the duration fields adapt it with conversions that may refuse
 * an entry.
 */
#include "Tessarune/SettingControls.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

#include "Tessarune/ViewKit.hpp"
#include "core/Format.hpp"

namespace tessarune {

namespace {

// The help popup: closes when the user clicks outside it, and reports that it closed.
class HelpPopup : public QFrame {
public:
    // Qt::Popup makes the frame a top-level popup that Qt closes on a click outside it; `closed`
    // runs on every hide, whatever caused it.
    HelpPopup(const QString& help, std::function<void()> closed, QWidget* parent)
        : QFrame(parent, Qt::Popup), closed_(std::move(closed)) {
        setObjectName("helpPopup");
        setFrameShape(QFrame::StyledPanel);
        // A click outside only closes the popup: a click on the info button must not open it again.
        setAttribute(Qt::WA_NoMouseReplay);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(SettingRow::helpPadding, SettingRow::helpPadding, SettingRow::helpPadding,
                                   SettingRow::helpPadding);
        label_ = new QLabel(help, this);
        label_->setObjectName("helpText");
        label_->setWordWrap(true);
        label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label_->setTextFormat(Qt::PlainText);
        label_->setFixedWidth(SettingRow::helpWidth);
        layout->addWidget(label_);
        // The fixed size follows the fixed-width label's wrapped text, so long help makes the
        // popup taller, not wider.
        layout->setSizeConstraint(QLayout::SetFixedSize);
    }

protected:
    // The base handler runs first; the callback then tells the owner about hides it did not
    // request, such as the outside click.
    void hideEvent(QHideEvent* event) override {
        QFrame::hideEvent(event);
        if (closed_) closed_();
    }

private:
    std::function<void()> closed_;
    QLabel* label_ = nullptr;
};

// Zero margins line each control up with its row's edges, and vertical centring aligns parts of
// different heights.
QHBoxLayout* rowLayout(QWidget* owner, int spacing) {
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignVCenter);
    return layout;
}

}  // namespace

// --- SettingRow ---

SettingRow::SettingRow(const QString& title, const QString& help, QWidget* control, QWidget* parent)
    : QWidget(parent), title_(title), help_(help), control_(control) {
    // Title group, stretch, control: the stretch pushes the control to the trailing edge whatever
    // the title's length.
    auto* layout = rowLayout(this, 8);

    auto* label = new QWidget(this);
    auto* labelLayout = rowLayout(label, 4);
    titleLabel_ = new QLabel(title, label);
    titleLabel_->setObjectName("title");
    titleLabel_->setTextFormat(Qt::PlainText);
    infoButton_ = new QToolButton(label);
    infoButton_->setObjectName("info");
    infoButton_->setAutoRaise(true);
    setTone(infoButton_, Tone::secondary);
    setSymbol(infoButton_, "info.circle");
    infoButton_->setToolTip(help);
    // The title goes into the accessible name so the info buttons of different rows can be told
    // apart.
    infoButton_->setAccessibleName("About " + title);
    labelLayout->addWidget(titleLabel_);
    labelLayout->addWidget(infoButton_);

    layout->addWidget(label, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    // A null control leaves a row with only its title and help.
    if (control_ != nullptr) layout->addWidget(control_, 0, Qt::AlignVCenter);

    connect(infoButton_, &QToolButton::clicked, this, &SettingRow::toggleHelp);
}

SettingRow::~SettingRow() {
    // The popup is a child; its hide on destruction must not call back into a half-destroyed row.
    if (popup_ != nullptr) {
        delete popup_;
        popup_ = nullptr;
    }
}

void SettingRow::toggleHelp() { setShowingHelp(!showingHelp_); }

// The early return skips a hide when the popup's callback has already cleared showingHelp_.
void SettingRow::setShowingHelp(bool showing) {
    if (showing == showingHelp_) return;
    showingHelp_ = showing;
    if (showing) {
        if (popup_ == nullptr) {
            // The popup is made once and kept. Its callback clears showingHelp_ on every hide, so
            // after an outside click the next info click opens it again instead of trying to close
            // it.
            popup_ = new HelpPopup(
                help_, [this] { showingHelp_ = false; }, this);
        }
        // The popup is placed on each show because the button may have moved since the last one.
        placePopup(popup_, infoButton_);
        popup_->show();
    } else if (popup_ != nullptr) {
        popup_->hide();
    }
}

// --- NumberField ---

NumberField::NumberField(const QString& unit, Getter get, Setter set, QWidget* parent)
    : QWidget(parent), get_(std::move(get)), set_(std::move(set)) {
    auto* layout = rowLayout(this, 6);
    edit_ = new QLineEdit(this);
    edit_->setObjectName("number");
    edit_->setFixedWidth(80);
    edit_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    unitLabel_ = new QLabel(unit, this);
    unitLabel_->setObjectName("unit");
    unitLabel_->setFixedWidth(28);
    unitLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setTone(unitLabel_, Tone::secondary);
    layout->addWidget(edit_);
    layout->addWidget(unitLabel_);
    // Return and focus loss both end an edit.
    connect(edit_, &QLineEdit::editingFinished, this, &NumberField::commit);
    showValue();
}

// In an English locale, 1234.5 gives "1,234.50", and stripping trailing zeros leaves "1,234.5".
// 100 gives "100.00", then "100.", then "100". Zeros are stripped only after a decimal point is
// found, so integer digits are never chopped, and infinity and NaN are left as the locale writes
// them.
QString NumberField::format(double value, const QLocale& locale) {
    QString text = locale.toString(value, 'f', 2);
    const QString point = locale.decimalPoint();
    const int at = text.lastIndexOf(point);
    if (at >= 0 && std::isfinite(value)) {
        const QString zero = locale.zeroDigit();
        while (text.endsWith(zero)) text.chop(zero.size());
        if (text.endsWith(point)) text.chop(point.size());
    }
    // A tiny negative number rounds to zero: show it without a sign.
    if (text == locale.negativeSign() + locale.zeroDigit()) text = locale.zeroDigit();
    return text;
}

std::optional<double> NumberField::parse(const QString& text, const QLocale& locale) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    // Resetting the options lets text with group separators, as format writes it, be read back
    // even when the widget's locale is set to reject them.
    QLocale reading = locale;
    reading.setNumberOptions(QLocale::DefaultNumberOptions);
    bool ok = false;
    const double value = reading.toDouble(trimmed, &ok);
    // Blank, unparsable, infinite and NaN text all give nothing, which commit treats like an entry
    // the setter refused.
    if (!ok || !std::isfinite(value)) return std::nullopt;
    return value;
}

void NumberField::refresh() {
    // This keeps a half-typed entry from being overwritten by a sync that something else started,
    // such as a snapshot or another control's edit.
    if (edit_->hasFocus() && edit_->isModified()) return;
    showValue();
}

void NumberField::showValue() {
    // Besides showing the value, this clears the modified flag, so a later focus loss without
    // typing commits nothing.
    const QString text = format(get_(), locale());
    quietly(edit_, [&] {
        if (edit_->text() != text) edit_->setText(text);
        edit_->setModified(false);
    });
}

// The modified flag is cleared first. The text is then parsed and offered to the setter, and
// showValue replaces it with the formatted stored value. An unparsable or refused entry therefore
// snaps back, and an accepted one appears normalized. edited fires only after an accepted write.
void NumberField::commit() {
    // Only an edit commits: a rounded display (1.67 min for 100 s) must never be written back.
    if (!edit_->isModified()) return;
    edit_->setModified(false);
    bool written = false;
    if (auto number = parse(edit_->text(), locale())) written = set_(*number);
    showValue();
    if (written) emit edited();
}

void NumberField::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A locale change reformats the shown value; the null check covers a change event that arrives
    // before the constructor has made the field.
    if (event->type() == QEvent::LocaleChange && edit_ != nullptr) refresh();
}

// --- MillisecondsField and SecondsField ---

MillisecondsField::MillisecondsField(std::function<Duration()> get, std::function<void(Duration)> set, QWidget* parent)
    : NumberField(
          "ms", [get] { return shownMilliseconds(get()); },
          [set](double x) {
              // A refused conversion leaves the bound Duration untouched and returns false, so the
              // field shows the old value again and emits nothing.
              auto duration = durationFromMillisecondsEntry(x);
              if (duration) set(*duration);
              return duration.has_value();
          },
          parent) {}

SecondsField::SecondsField(std::function<Duration()> get, std::function<void(Duration)> set, QWidget* parent)
    : NumberField(
          "s", [get] { return shownSeconds(get()); },
          [set](double x) {
              // This works like the milliseconds field, with the entry read as seconds.
              auto duration = durationFromSecondsEntry(x);
              if (duration) set(*duration);
              return duration.has_value();
          },
          parent) {}

// --- PercentSlider ---

PercentSlider::PercentSlider(double lower, double upper, std::function<double()> get, std::function<void(double)> set,
                             QWidget* parent)
    : QWidget(parent), steps_{lower, upper}, get_(std::move(get)), set_(std::move(set)) {
    auto* layout = rowLayout(this, 6);
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setObjectName("slider");
    slider_->setFixedWidth(140);
    // Slider positions are step indices, not values; steps_ maps each index to a value and each
    // value back to an index.
    slider_->setRange(0, steps_.lastIndex());
    slider_->setSingleStep(1);
    slider_->setPageStep(1);
    takeWheelOnlyWithFocus(slider_);
    label_ = new QLabel(this);
    label_->setObjectName("percent");
    label_->setFixedWidth(44);
    label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(slider_);
    layout->addWidget(label_);
    // Only the user moves the slider with signals on; `refresh` writes it quietly.
    connect(slider_, &QSlider::valueChanged, this, [this](int index) {
        // The label reads the value back through the getter, so it shows what the binding actually
        // stored.
        set_(steps_.valueAt(index));
        label_->setText(QString::fromStdString(percentText(get_())));
        emit edited();
    });
    refresh();
}

void PercentSlider::refresh() {
    const double value = get_();
    // indexOf picks the position for the value; an out-of-range value goes to the nearest end, and
    // nothing is written back.
    quietly(slider_, [&] { slider_->setValue(steps_.indexOf(value)); });
    label_->setText(QString::fromStdString(percentText(value)));
}

// --- IntStepper ---

IntStepper::IntStepper(std::int64_t lower, std::int64_t upper, std::optional<QString> unit,
                       std::function<std::int64_t()> get, std::function<void(std::int64_t)> set, QWidget* parent)
    : QWidget(parent), lower_(lower), upper_(upper), unit_(std::move(unit)), get_(std::move(get)), set_(std::move(set)) {
    auto* layout = rowLayout(this, 6);
    label_ = new QLabel(this);
    label_->setObjectName("value");
    stepper_ = new Stepper(this);
    layout->addWidget(label_);
    layout->addWidget(stepper_);
    // Each stepper press moves the value by one unit in that direction.
    connect(stepper_, &Stepper::incremented, this, [this] { step(+1); });
    connect(stepper_, &Stepper::decremented, this, [this] { step(-1); });
    refresh();
}

QString IntStepper::text(std::int64_t value, const std::optional<QString>& unit) {
    QString text = QString::number(static_cast<qlonglong>(value));
    if (unit) text += ' ' + *unit;
    return text;
}

void IntStepper::refresh() { label_->setText(text(get_(), unit_)); }

// Stepping up from below lower_ jumps straight to lower_, and stepping down from above upper_
// lands on upper_. With the range 2 to 20, a value of 0 steps up to 2 and 25 steps down to 20. At
// a bound, or whenever next equals value, nothing is written and edited is not emitted.
void IntStepper::step(int direction) {
    const std::int64_t value = get_();
    std::int64_t next = value;
    if (direction > 0 && value < upper_) next = std::max(value + 1, lower_);
    if (direction < 0 && value > lower_) next = std::min(value - 1, upper_);
    if (next == value) return;
    set_(next);
    refresh();
    emit edited();
}

// --- Switch ---

Switch::Switch(std::function<bool()> get, std::function<void(bool)> set, QWidget* parent)
    : QCheckBox(parent), get_(std::move(get)), set_(std::move(set)) {
    setObjectName("switch");
    // refresh sets the state through quietly, so only a user's toggle writes through the setter
    // and emits edited.
    connect(this, &QCheckBox::toggled, this, [this](bool on) {
        set_(on);
        emit edited();
    });
    refresh();
}

void Switch::refresh() {
    quietly(this, [&] { setChecked(get_()); });
}

}  // namespace tessarune
