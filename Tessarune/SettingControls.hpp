#pragma once

// The building blocks of the settings window: a row pairing a setting's title and help with its
// control, and the small controls that edit one value each through a binding (a getter and a
// setter into the settings view's draft). The controls keep no copy of the value: `refresh()`
// reads the binding again, a user's edit writes through it and then emits `edited()`.

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QSlider>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/Duration.hpp"
#include "Tessarune/model/SettingsConversions.hpp"

namespace tessarune {

class Stepper;

// A setting's row: the title and an info button on the leading side, the control on the trailing
// side. The info button's tooltip is the help text; a click opens the help below the button and a
// second click closes it.
class SettingRow : public QWidget {
    Q_OBJECT

public:
    static constexpr int helpWidth = 280;
    static constexpr int helpPadding = 12;

    SettingRow(const QString& title, const QString& help, QWidget* control, QWidget* parent = nullptr);
    ~SettingRow() override;

    const QString& title() const { return title_; }
    const QString& help() const { return help_; }
    QWidget* control() const { return control_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QToolButton* infoButton() const { return infoButton_; }
    bool showingHelp() const { return showingHelp_; }
    // The help popup (made on first use); null before.
    QFrame* helpPopup() const { return popup_; }

private:
    void toggleHelp();
    void setShowingHelp(bool showing);

    QString title_;
    QString help_;
    QWidget* control_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QToolButton* infoButton_ = nullptr;
    QFrame* popup_ = nullptr;
    bool showingHelp_ = false;
};

// A decimal number with a unit: a right-aligned field in the widget's locale (grouping, 0 to 2
// fraction digits) that commits on Return or focus loss, and only when its text was edited. Text
// that is not a finite number, or that the setter refuses, changes nothing and the field shows the
// value again.
class NumberField : public QWidget {
    Q_OBJECT

public:
    using Getter = std::function<double()>;
    // Writes an entered number; returns false when the number cannot be taken.
    using Setter = std::function<bool(double)>;

    NumberField(const QString& unit, Getter get, Setter set, QWidget* parent = nullptr);

    QLineEdit* lineEdit() const { return edit_; }
    QLabel* unitLabel() const { return unitLabel_; }
    // Shows the bound value again, unless the user is in the middle of editing the field.
    void refresh();

    // `value` in `locale`: grouping separators, at most two fraction digits, no trailing zeros.
    static QString format(double value, const QLocale& locale);
    // A finite number read from `text` in `locale`; nothing otherwise.
    static std::optional<double> parse(const QString& text, const QLocale& locale);

signals:
    // A number the user entered was written through the binding.
    void edited();

protected:
    void changeEvent(QEvent* event) override;

private:
    void commit();
    void showValue();

    Getter get_;
    Setter set_;
    QLineEdit* edit_ = nullptr;
    QLabel* unitLabel_ = nullptr;
};

// A duration in whole milliseconds ("ms").
class MillisecondsField : public NumberField {
    Q_OBJECT

public:
    MillisecondsField(std::function<Duration()> get, std::function<void(Duration)> set, QWidget* parent = nullptr);
};

// A duration in seconds to the millisecond ("s").
class SecondsField : public NumberField {
    Q_OBJECT

public:
    SecondsField(std::function<Duration()> get, std::function<void(Duration)> set, QWidget* parent = nullptr);
};

// A fraction on a slider in steps of 0.05, with its percentage ("70 %") beside it. Showing a value
// outside the range puts the slider at its nearest end and never writes anything back.
class PercentSlider : public QWidget {
    Q_OBJECT

public:
    PercentSlider(double lower, double upper, std::function<double()> get, std::function<void(double)> set,
                  QWidget* parent = nullptr);

    QSlider* slider() const { return slider_; }
    QLabel* percentLabel() const { return label_; }
    const PercentSteps& steps() const { return steps_; }
    void refresh();

signals:
    void edited();

private:
    PercentSteps steps_;
    std::function<double()> get_;
    std::function<void(double)> set_;
    QSlider* slider_ = nullptr;
    QLabel* label_ = nullptr;
};

// A whole number within a range, shown as "%lld" and the unit ("20 launches"), with a stepper.
class IntStepper : public QWidget {
    Q_OBJECT

public:
    IntStepper(std::int64_t lower, std::int64_t upper, std::optional<QString> unit, std::function<std::int64_t()> get,
               std::function<void(std::int64_t)> set, QWidget* parent = nullptr);

    QLabel* valueLabel() const { return label_; }
    Stepper* stepper() const { return stepper_; }
    void refresh();

    // "20 launches", "5".
    static QString text(std::int64_t value, const std::optional<QString>& unit);

signals:
    void edited();

private:
    void step(int direction);

    std::int64_t lower_;
    std::int64_t upper_;
    std::optional<QString> unit_;
    std::function<std::int64_t()> get_;
    std::function<void(std::int64_t)> set_;
    QLabel* label_ = nullptr;
    Stepper* stepper_ = nullptr;
};

// An on/off switch without a label of its own (the row's title labels it).
class Switch : public QCheckBox {
    Q_OBJECT

public:
    Switch(std::function<bool()> get, std::function<void(bool)> set, QWidget* parent = nullptr);
    void refresh();

signals:
    void edited();

private:
    std::function<bool()> get_;
    std::function<void(bool)> set_;
};

}  // namespace tessarune
