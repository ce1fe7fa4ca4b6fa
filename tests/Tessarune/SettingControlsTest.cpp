/*
 * Tests the setting controls on their own: each control is built over a getter and a setter
 * lambda, refresh() reads the getter into the display, and a user action goes through the setter
 * while QSignalSpy counts the edited signal. The number fields format and parse in the english and
 * german locales and put the old text back when an entry is refused. PercentSlider and IntStepper
 * map values onto slider steps and bounds, and SettingRow opens and closes its help popup from its
 * info button.
 */
#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "Tessarune/SettingControls.hpp"
#include "Tessarune/ViewKit.hpp"
#include "tests/Tessarune/TestLocales.hpp"

using namespace tessarune;

namespace {

// Types `text` over the field's text and presses Return.
void enter(QLineEdit* edit, const QString& text) {
    // Selecting everything first makes the typed keys replace the old text; an empty text leaves
    // an empty field to commit.
    edit->selectAll();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
}

// A plain number field over `value` that takes every entry.
struct BoundNumber {
    double value = 0.0;
    // The getter and setter capture this, so a BoundNumber has to stay where it was built; the
    // setter accepts every value.
    NumberField field{
        "px", [this] { return value; },
        [this](double v) {
            value = v;
            return true;
        }};
};

}  // namespace

TEST(NumberField, FormatsInTheLocaleWithUpToTwoDecimals) {
    struct Case {
        double value;
        const char* en;
        const char* de;
    };
    // At most two decimals and no trailing zeros: 1/3 shows 0.33, 1.666666 rounds to 1.67, and
    // −0.001 rounds to a 0 without a sign; german swaps the group and decimal marks.
    const std::vector<Case> cases{
        {2.0, "2", "2"},           {1.25, "1.25", "1,25"},   {1500.0, "1,500", "1.500"},
        {1.0 / 3.0, "0.33", "0,33"}, {1.666666, "1.67", "1,67"}, {-0.001, "0", "0"},
        {-12.5, "-12.5", "-12,5"}, {1234567.891, "1,234,567.89", "1.234.567,89"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(NumberField::format(c.value, english), c.en);
        EXPECT_EQ(NumberField::format(c.value, german), c.de);
    }
}

TEST(NumberField, ParsesFiniteNumbersOnly) {
    EXPECT_EQ(NumberField::parse("1,500", english), 1500.0);
    EXPECT_EQ(NumberField::parse(" 12.6 ", english), 12.6);
    EXPECT_EQ(NumberField::parse("1,25", german), 1.25);
    EXPECT_EQ(NumberField::parse("1e30", english), 1e30);
    // "1e999" overflows to infinity and so is not finite, and "12 px" fails because the unit is
    // not part of the number.
    for (const char* text : {"", "  ", "abc", "inf", "-inf", "nan", "NaN", "1e999", "12 px"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(NumberField::parse(text, english), std::nullopt);
    }
}

TEST(NumberField, CommitsAnEditedNumberAndRestoresTheValueOtherwise) {
    BoundNumber bound;
    bound.value = 30.0;
    bound.field.setLocale(english);
    bound.field.refresh();
    QLineEdit* edit = bound.field.lineEdit();
    EXPECT_EQ(edit->text(), "30");
    EXPECT_EQ(bound.field.unitLabel()->text(), "px");
    QSignalSpy edited(&bound.field, &NumberField::edited);

    // Each refused entry leaves the value alone and writes the formatted old value back into the
    // field.
    for (const char* rejected : {"abc", "inf", "nan", ""}) {
        SCOPED_TRACE(rejected);
        enter(edit, rejected);
        EXPECT_EQ(bound.value, 30.0);
        EXPECT_EQ(edit->text(), "30");
    }
    EXPECT_EQ(edited.count(), 0);

    enter(edit, "-1.5");
    EXPECT_EQ(bound.value, -1.5);  // no limits here: the configuration's validation reports them
    EXPECT_EQ(edit->text(), "-1.5");
    EXPECT_EQ(edited.count(), 1);

    // Return on an unedited field writes nothing back.
    bound.value = 1.0 / 3.0;
    bound.field.refresh();
    EXPECT_EQ(edit->text(), "0.33");
    // The field shows 0.33 for 1/3, and committing that text would change the value, so Return on
    // an unedited field must not write.
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(bound.value, 1.0 / 3.0);
    EXPECT_EQ(edited.count(), 1);
}

TEST(NumberField, ARefusedNumberChangesNothingAndFollowsTheLocale) {
    double value = 2.0;
    // A setter that returns false refuses the entry, and the field then shows the value again.
    NumberField field("GB", [&] { return value; }, [](double) { return false; });
    field.setLocale(english);
    QSignalSpy edited(&field, &NumberField::edited);
    enter(field.lineEdit(), "7");
    EXPECT_EQ(value, 2.0);
    EXPECT_EQ(field.lineEdit()->text(), "2");
    EXPECT_EQ(edited.count(), 0);

    value = 1500.0;
    field.refresh();
    EXPECT_EQ(field.lineEdit()->text(), "1,500");
    // A locale change reformats the shown value without a refresh.
    field.setLocale(german);
    EXPECT_EQ(field.lineEdit()->text(), "1.500");
}

TEST(DurationFields, ShowAndStoreWholeMilliseconds) {
    Duration value = Duration::milliseconds(1500);
    MillisecondsField ms([&] { return value; }, [&](Duration d) { value = d; });
    ms.setLocale(english);
    EXPECT_EQ(ms.lineEdit()->text(), "1,500");
    EXPECT_EQ(ms.unitLabel()->text(), "ms");
    ms.setLocale(german);
    EXPECT_EQ(ms.lineEdit()->text(), "1.500");
    ms.setLocale(english);

    struct Case {
        const char* entry;
        Duration stored;
    };
    // Entries round to whole milliseconds, with halves away from zero: 12.6 gives 13, −12.5 gives
    // −13, and 0.3 gives 0.
    for (const Case& c : {Case{"12.6", Duration::milliseconds(13)}, Case{"-12.5", Duration::milliseconds(-13)},
                          Case{"0.3", Duration::milliseconds(0)}}) {
        SCOPED_TRACE(c.entry);
        enter(ms.lineEdit(), c.entry);
        EXPECT_EQ(value, c.stored);
    }
    // Beyond a 64-bit millisecond count: rejected like text that does not parse.
    value = Duration::milliseconds(300);
    ms.refresh();
    // 1e19 is above the largest signed 64-bit count, about 9.22e18.
    enter(ms.lineEdit(), "1e19");
    EXPECT_EQ(value, Duration::milliseconds(300));
    EXPECT_EQ(ms.lineEdit()->text(), "300");

    Duration seconds = Duration::seconds(1);
    SecondsField s([&] { return seconds; }, [&](Duration d) { seconds = d; });
    s.setLocale(english);
    EXPECT_EQ(s.lineEdit()->text(), "1");
    EXPECT_EQ(s.unitLabel()->text(), "s");
    // 1.0005 s is 1000.5 ms, which rounds to 1001; the display keeps two decimals, so 1.00 shows
    // as 1.
    enter(s.lineEdit(), "1.0005");
    EXPECT_EQ(seconds, Duration::milliseconds(1001));
    EXPECT_EQ(s.lineEdit()->text(), "1");  // two decimals shown, the millisecond kept
    // −0.5 ms rounds away from zero to −1.
    enter(s.lineEdit(), "-0.0005");
    EXPECT_EQ(seconds, Duration::milliseconds(-1));
    // 1e17 s is 1e20 ms, beyond the 64-bit range, so the −1 ms is kept.
    enter(s.lineEdit(), "1e17");
    EXPECT_EQ(seconds, Duration::milliseconds(-1));
}

TEST(PercentSlider, ShowsThePercentageAndWritesOnlyWhenMoved) {
    double value = 0.7;
    int writes = 0;
    PercentSlider slider(0.05, 1.0, [&] { return value; }, [&](double v) {
        value = v;
        ++writes;
    });
    EXPECT_EQ(slider.percentLabel()->text(), "70 %");
    EXPECT_EQ(slider.slider()->minimum(), 0);
    // 0.05 to 1.0 in steps of 0.05 gives (1.0 − 0.05) / 0.05 = 19 steps, and 0.7 sits at (0.7 −
    // 0.05) / 0.05 = 13.
    EXPECT_EQ(slider.slider()->maximum(), 19);
    EXPECT_EQ(slider.slider()->value(), 13);

    // Out of range: the text tells the truth, the slider sits at its end, nothing is written.
    value = 0.03;
    slider.refresh();
    EXPECT_EQ(slider.percentLabel()->text(), "3 %");
    EXPECT_EQ(slider.slider()->value(), 0);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(value, 0.03);

    // The user moves it one step up from 0.65: exactly 0.7.
    value = 0.65;
    slider.refresh();
    QSignalSpy edited(&slider, &PercentSlider::edited);
    // One step up moves from position 12 to 13, and the test requires the written value to equal
    // 0.7 exactly.
    slider.slider()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(value, 0.7);
    EXPECT_EQ(slider.percentLabel()->text(), "70 %");
    EXPECT_EQ(edited.count(), 1);
    slider.slider()->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(value, 1.0);
}

TEST(IntStepper, ShowsTheNumberWithItsUnitAndStaysInRange) {
    std::int64_t value = 20;
    // Bounds 1 to 500 with the unit after the number; as the next check shows, the unit is not
    // made singular for 1.
    IntStepper launches(1, 500, QStringLiteral("launches"), [&] { return value; }, [&](std::int64_t v) { value = v; });
    EXPECT_EQ(launches.valueLabel()->text(), "20 launches");
    value = 1;
    launches.refresh();
    EXPECT_EQ(launches.valueLabel()->text(), "1 launches");

    std::int64_t steps = 19;
    IntStepper bare(2, 20, std::nullopt, [&] { return steps; }, [&](std::int64_t v) { steps = v; });
    QSignalSpy edited(&bare, &IntStepper::edited);
    EXPECT_EQ(bare.valueLabel()->text(), "19");
    bare.stepper()->incrementButton()->click();
    EXPECT_EQ(steps, 20);
    bare.stepper()->incrementButton()->click();  // at the upper bound: nothing
    EXPECT_EQ(steps, 20);
    EXPECT_EQ(bare.valueLabel()->text(), "20");
    // Only the click that changed the value counts as an edit; the one at the bound does not.
    EXPECT_EQ(edited.count(), 1);

    steps = 2;
    bare.refresh();
    bare.stepper()->decrementButton()->click();
    EXPECT_EQ(steps, 2);
    // A stored value outside the range steps back into it.
    steps = 25;
    // 25 lies above 20, so a decrement clamps to the upper bound rather than going to 24.
    bare.stepper()->decrementButton()->click();
    EXPECT_EQ(steps, 20);
    // Without a unit the text is just the number.
    EXPECT_EQ(IntStepper::text(5, std::nullopt), "5");
}

TEST(SettingRow, InfoButtonCarriesTheHelpAndTogglesItsPopup) {
    SettingRow row("Aperture", "The diameter of the scope.", new QLabel("control"));
    row.show();
    QToolButton* info = row.infoButton();
    EXPECT_EQ(row.titleLabel()->text(), "Aperture");
    EXPECT_EQ(info->toolTip(), "The diameter of the scope.");
    EXPECT_EQ(info->accessibleName(), "About Aperture");
    EXPECT_EQ(info->property("symbol").toString(), "info.circle");
    EXPECT_EQ(row.helpPopup(), nullptr);

    info->click();
    ASSERT_TRUE(row.showingHelp());
    ASSERT_NE(row.helpPopup(), nullptr);
    EXPECT_TRUE(row.helpPopup()->isVisible());
    auto* text = row.helpPopup()->findChild<QLabel*>("helpText");
    EXPECT_EQ(text->text(), "The diameter of the scope.");
    EXPECT_EQ(text->width(), SettingRow::helpWidth);
    // The popup is as wide as the text plus the padding and the frame on both sides.
    EXPECT_EQ(row.helpPopup()->width(),
              SettingRow::helpWidth + 2 * SettingRow::helpPadding + 2 * row.helpPopup()->frameWidth());
    // Below the button.
    EXPECT_GE(row.helpPopup()->y(), info->mapToGlobal(QPoint(0, 0)).y() + info->height() - 1);

    info->click();
    EXPECT_FALSE(row.showingHelp());
    EXPECT_FALSE(row.helpPopup()->isVisible());

    // Dismissed from outside (a click elsewhere hides the popup): the row knows.
    info->click();
    // Hiding the popup directly, as a click outside would, must clear showingHelp so that the next
    // click opens it again.
    row.helpPopup()->hide();
    EXPECT_FALSE(row.showingHelp());
    info->click();
    EXPECT_TRUE(row.showingHelp());

    // A disabled row's help cannot be opened.
    info->click();
    row.setEnabled(false);
    // Once the row is disabled, a real mouse click on the info button must not open the help.
    QTest::mouseClick(info, Qt::LeftButton);
    EXPECT_FALSE(row.showingHelp());
}
