/*
 * Checks the shared view pieces one at a time: a section's title label and content layout, tones
 * written into a widget's palette, the named symbol icons, the stepper's click signals, the
 * integer field's locale parsing, formatting, commit and reject, and the real-valued slider's
 * quiet writes and clamping. Each test builds its widget on its own, with no window, and relies on
 * the single application object that the test runner's main creates.
 */
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "Tessarune/ViewKit.hpp"

using namespace tessarune;

TEST(ViewKit, SectionShowsItsTitleUpperCasedBoldCaptionSecondary) {
    Section section("Target & error");
    // title() returns the text exactly as given, while only the label shows it upper-cased, so
    // code that looks a section up by title must use the original casing.
    EXPECT_EQ(section.title(), "Target & error");
    EXPECT_EQ(section.titleLabel()->text(), "TARGET & ERROR");
    EXPECT_TRUE(section.titleLabel()->font().bold());
    EXPECT_LT(section.titleLabel()->font().pointSizeF(), QFont().pointSizeF());
    EXPECT_EQ(section.titleLabel()->property("tone").toString(), "secondary");
    EXPECT_EQ(section.titleLabel()->palette().color(QPalette::WindowText),
              QPalette().color(QPalette::PlaceholderText));
    EXPECT_EQ(section.contentLayout()->spacing(), 4);
    auto* content = new QLabel("x");
    section.addContent(content);
    // addContent reparents the widget to the section, so the section owns and deletes it, and the
    // bare new above is not leaked.
    EXPECT_EQ(content->parentWidget(), &section);
}

TEST(ViewKit, TonesGoThroughThePaletteAndCanChange) {
    QLabel label;
    setTone(&label, Tone::orange);
    // The Disabled colour group is checked too, so the tone reaches the disabled colours and not
    // only the active ones.
    EXPECT_EQ(label.palette().color(QPalette::Disabled, QPalette::WindowText), QColor(255, 149, 0));
    setTone(&label, Tone::primary);
    // Going back to primary restores the default palette colour and overwrites the tone property,
    // so a later tone replaces an earlier one.
    EXPECT_EQ(label.palette().color(QPalette::WindowText), QPalette().color(QPalette::WindowText));
    EXPECT_EQ(label.property("tone").toString(), "primary");
}

TEST(ViewKit, EveryViewSymbolHasAnIconAndTheNameIsKept) {
    for (const char* name :
         {"checkmark.seal.fill", "circle.fill", "ellipsis.circle", "ellipsis.circle.fill", "exclamationmark.triangle",
          "exclamationmark.triangle.fill", "info.circle", "moon.stars", "record.circle.fill", "stop.fill",
          "sun.max.trianglebadge.exclamationmark", "testtube.2", "xmark.octagon.fill"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(isKnownSymbol(name));
        QIcon icon = symbolIcon(name, Qt::black);
        ASSERT_FALSE(icon.isNull());
        // Something is drawn (not an empty square).
        QImage image = icon.pixmap(32, 32).toImage();
        // An icon counts as drawn when more than 20 of the 1024 pixels of its 32×32 pixmap are
        // over half opaque.
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) opaque += qAlpha(image.pixel(x, y)) > 128;
        EXPECT_GT(opaque, 20);
    }
    // An unknown name gives a null icon rather than a placeholder, so a caller can test for it.
    EXPECT_TRUE(symbolIcon("no.such.symbol", Qt::black).isNull());

    QToolButton button;
    setSymbol(&button, "ellipsis.circle.fill");
    // setSymbol also keeps the name in the symbol property, so it can be read back after the icon
    // is set.
    EXPECT_EQ(button.property("symbol").toString(), "ellipsis.circle.fill");
    EXPECT_FALSE(button.icon().isNull());
}

TEST(ViewKit, StepperReportsClicksOnly) {
    Stepper stepper;
    QSignalSpy up(&stepper, &Stepper::incremented);
    QSignalSpy down(&stepper, &Stepper::decremented);
    QTest::mouseClick(stepper.incrementButton(), Qt::LeftButton);
    QTest::mouseClick(stepper.decrementButton(), Qt::LeftButton);
    QTest::mouseClick(stepper.decrementButton(), Qt::LeftButton);
    EXPECT_EQ(up.count(), 1);
    EXPECT_EQ(down.count(), 2);
}

TEST(ViewKit, IntegerFieldReadsLocaleNumbersAndRejectsTheRest) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    struct Case {
        const char* text;
        QLocale locale;
        std::optional<std::int64_t> expected;
    };
    // The cases cover typed grouping, both decimal marks, rounding of fractions, the exact int64
    // limit and one past it, an exponent beyond 64 bits, non-finite words, letters and empty text:
    // for example 2.5 becomes 3 and -2,5 in German becomes -3.
    const Case cases[] = {
        {"5000", english, 5000},
        {" -12 ", english, -12},
        {"1,234", english, 1234},          // typed grouping is read
        {"1.234", german, 1234},
        {"2.5", english, 3},               // a real rounds halves away
        {"-2,5", german, -3},
        {"9223372036854775807", english, INT64_MAX},
        {"9223372036854775808", english, std::nullopt},  // beyond 64 bits
        {"1e30", english, std::nullopt},
        {"inf", english, std::nullopt},
        {"nan", english, std::nullopt},
        {"abc", english, std::nullopt},
        {"", english, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IntegerField::parse(QString::fromUtf8(c.text), c.locale), c.expected);
    }
    // format writes plain digits with no group separators, even for seven-digit values in either
    // locale.
    EXPECT_EQ(IntegerField::format(1234567, english), "1234567");
    EXPECT_EQ(IntegerField::format(-1234567, german), "-1234567");
}

TEST(ViewKit, IntegerFieldCommitsOnReturnAndFollowsTheLocale) {
    IntegerField field;
    field.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    QSignalSpy committed(&field, &IntegerField::committed);
    QSignalSpy rejected(&field, &IntegerField::rejected);
    QSignalSpy edited(&field, &QLineEdit::textChanged);

    field.setValue(12345);
    EXPECT_EQ(field.text(), "12345");
    EXPECT_EQ(edited.count(), 0);  // a write from the model is quiet

    field.selectAll();
    QTest::keyClicks(&field, "42");
    QTest::keyClick(&field, Qt::Key_Return);
    ASSERT_EQ(committed.count(), 1);
    EXPECT_EQ(committed.at(0).at(0).value<std::int64_t>(), 42);
    EXPECT_EQ(field.value(), 42);

    field.selectAll();
    QTest::keyClicks(&field, "inf");
    QTest::keyClick(&field, Qt::Key_Return);
    // An unparseable entry emits rejected instead of committed, and the field puts the last
    // committed value back.
    EXPECT_EQ(committed.count(), 1);
    EXPECT_EQ(rejected.count(), 1);
    EXPECT_EQ(field.text(), "42");  // back to the value

    // A locale with other digits: the field is written again in them, and reads them back.
    field.setValue(1234);
    field.setLocale(QLocale(QLocale::Arabic, QLocale::Egypt));
    // The expected text is the locale's own rendering of 1234 with its group separator removed,
    // matching format's ungrouped output in that locale's digits.
    const QString arabic = QLocale(QLocale::Arabic, QLocale::Egypt).toString(1234).remove(QLocale(QLocale::Arabic, QLocale::Egypt).groupSeparator());
    EXPECT_EQ(field.text(), arabic);
    EXPECT_NE(field.text(), "1234");
    // Return on the locale-digit text parses it back to 1234 and commits it as a second value.
    QTest::keyClick(&field, Qt::Key_Return);
    ASSERT_EQ(committed.count(), 2);
    EXPECT_EQ(committed.at(1).at(0).value<std::int64_t>(), 1234);
}

TEST(ViewKit, RealSliderWritesQuietlyAndReportsUserMoves) {
    RealSlider slider;
    slider.setRealRange(0.0, 600.0);
    QSignalSpy moved(&slider, &RealSlider::realMoved);
    QSignalSpy changed(&slider, &QSlider::valueChanged);
    slider.setRealValue(150.0);
    EXPECT_DOUBLE_EQ(slider.realValue(), 150.0);
    // setRealValue emits no valueChanged, so a write from the model is not mistaken for a user
    // move; a value above the range is clamped to 600.
    EXPECT_EQ(changed.count(), 0);
    slider.setRealValue(1e9);
    EXPECT_DOUBLE_EQ(slider.realValue(), 600.0);

    slider.setSliderDown(true);
    // Half of resolution is the middle slider step, which maps to 0 + 600 × 0.5 = 300.
    slider.setSliderPosition(RealSlider::resolution / 2);
    slider.setSliderDown(false);
    // The press, move and release together give exactly one realMoved.
    ASSERT_EQ(moved.count(), 1);
    EXPECT_DOUBLE_EQ(moved.at(0).at(0).toDouble(), 300.0);

    // A degenerate range stays at its lower end.
    slider.setRealRange(5.0, 5.0);
    slider.setRealValue(7.0);
    // With both ends at 5.0, any value written maps to 5.0.
    EXPECT_DOUBLE_EQ(slider.realValue(), 5.0);
}
