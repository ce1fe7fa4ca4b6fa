/*
 * Checks formatLogLine's whole JSON lines for a table of events, the critical flags set by
 * SessionEvent's factory functions, LogValue's conversion from parsed JSON, and the date
 * formatting and parsing functions. Each line is one object with keys in byte order, holding the
 * event's fields plus the envelope keys mono, seq, t, type and v.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "session_log/DateFormats.hpp"
#include "session_log/SessionEvent.hpp"

using namespace tessarune;

namespace {
// 2025-01-02T21:03:04.123Z
constexpr Date when{1735851784.123};
}  // namespace

// Each case gives an event, the sequence number and monotonic time to log it with, and the exact
// line expected.
TEST(LogLine, WholeLinesForATableOfEvents) {
    struct Case {
        SessionEvent event;
        std::int64_t seq;
        double mono;
        std::string line;
    };
    // NaN and both infinities have no JSON form and are written as null.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Floating numbers are rounded to three decimals, with ties away from zero: 0.0625 gives
    // 0.063, -0.0625 gives -0.063, 1.0005 gives 1.001, and mono -0.0004 gives -0.0 with its sign
    // kept. Integers keep every digit, even past what a double holds exactly; whole doubles keep
    // .0, and 1e21 is written as 1e+21. A missing optional becomes null. coastingEnded derives
    // difference 5.0 as the distance from (10, 20) to (13, 24), and gives durations in seconds or
    // milliseconds, 450250 µs as 450.25. With no observed point, the position keys are left out.
    const Case cases[] = {
        {SessionEvent::calibrationStarted(), 0, 0.0,
         R"({"mono":0.0,"seq":0,"t":"2025-01-02T21:03:04.123Z","type":"calibrationStarted","v":1})"},
        {SessionEvent::sessionEnded("quit"), 7, 0.0625,
         R"({"mono":0.063,"reason":"quit","seq":7,"t":"2025-01-02T21:03:04.123Z","type":"sessionEnded","v":1})"},
        {SessionEvent{"numbers",
                      {{"a_ms", 0.0625},
                       {"b_px", -0.0625},
                       {"c", 1.0005},
                       {"d", nan},
                       {"e", inf},
                       {"f", -inf},
                       {"g", std::int64_t{9007199254740993}},
                       {"h", 2.0},
                       {"i", 1e21}},
                      false},
         1, 1.0005,
         R"({"a_ms":0.063,"b_px":-0.063,"c":1.001,"d":null,"e":null,"f":null,"g":9007199254740993,"h":2.0,"i":1e+21,"mono":1.001,"seq":1,"t":"2025-01-02T21:03:04.123Z","type":"numbers","v":1})"},
        // Envelope keys replace fields of the same names; nested objects are sorted too.
        {SessionEvent{"detection",
                      {{"type", "mine"},
                       {"t", 5},
                       {"v", 2},
                       {"rates", LogValue::Object{{"W", LogValue::Array{1.0, 2.0}},
                                                  {"E", LogValue::Array{0.1234, -0.0005}},
                                                  {"N", LogValue::Array{}}}},
                       {"Zed", true},
                       {"quote", "a \"b\"\n\\"}},
                      false},
         2, 12.3456,
         R"({"Zed":true,"mono":12.346,"quote":"a \"b\"\n\\","rates":{"E":[0.123,-0.001],"N":[],"W":[1.0,2.0]},"seq":2,"t":"2025-01-02T21:03:04.123Z","type":"detection","v":1})"},
        {SessionEvent::warning("intentRejected", "Calibrate: not ready.", std::nullopt), 3, -0.0004,
         R"({"action":null,"code":"intentRejected","message":"Calibrate: not ready.","mono":-0.0,"seq":3,"t":"2025-01-02T21:03:04.123Z","type":"warning","v":1})"},
        {SessionEvent::coastingEnded("reacquired", Duration::milliseconds(12500), 3, Duration::microseconds(450250),
                                     ImagePoint{10.0, 20.0}, ImagePoint{13.0, 24.0}),
         4, 0.0,
         R"({"difference":5.0,"duration_s":12.5,"expected_x":10.0,"expected_y":20.0,"mono":0.0,"observed_x":13.0,"observed_y":24.0,"pulse_ms":450.25,"pulses":3,"reason":"reacquired","seq":4,"t":"2025-01-02T21:03:04.123Z","type":"coastingEnded","v":1})"},
        {SessionEvent::coastingEnded("limit", Duration::seconds(60), 0, Duration::zero(), ImagePoint{1, 2}, std::nullopt),
         5, 0.0,
         R"({"duration_s":60.0,"mono":0.0,"pulse_ms":0.0,"pulses":0,"reason":"limit","seq":5,"t":"2025-01-02T21:03:04.123Z","type":"coastingEnded","v":1})"},
        {SessionEvent::focusBestReset("user", std::nullopt), 6, 0.0,
         R"({"best_px":null,"mono":0.0,"reason":"user","seq":6,"t":"2025-01-02T21:03:04.123Z","type":"focusBestReset","v":1})"},
        // Text that is not UTF-8 is written with replacement characters rather than lost.
        {SessionEvent::cameraConnected("Cam\xFF", true, false), 8, 0.0,
         "{\"model\":\"Cam\xEF\xBF\xBD\",\"mono\":0.0,\"seq\":8,\"simulated\":true,\"st4\":false,"
         "\"t\":\"2025-01-02T21:03:04.123Z\",\"type\":\"cameraConnected\",\"v\":1}"},
    };
    // Every case must format to a value and match exactly; the event type is streamed to name a
    // failing case.
    for (const auto& c : cases) {
        auto line = formatLogLine(c.event, c.seq, when, c.mono);
        ASSERT_TRUE(line.has_value()) << c.event.type;
        EXPECT_EQ(*line, c.line) << c.event.type;
    }
}

// Each factory sets its own flag: the listed connection, calibration, error, recording, safety,
// coasting and session-end events are critical, while warning and focusBestReset are not; error
// keeps type error whatever its code, and sunSafetyAcknowledged carries no fields.
TEST(LogLine, CriticalFlagsOfTheCatalogue) {
    EXPECT_TRUE(SessionEvent::cameraConnected("m", false, true).critical);
    EXPECT_TRUE(SessionEvent::cameraDisconnected("lost").critical);
    EXPECT_TRUE(SessionEvent::calibrationStarted().critical);
    EXPECT_TRUE(SessionEvent::error("internalInvariant", "x", std::nullopt).critical);
    EXPECT_TRUE(SessionEvent::frameRecordingChanged(false, "disk").critical);
    EXPECT_TRUE(SessionEvent::sunSafetyAcknowledged().critical);
    EXPECT_TRUE(SessionEvent::coastingEnded("stopped", {}, 0, {}, {}, {}).critical);
    EXPECT_TRUE(SessionEvent::sessionEnded("quit").critical);
    EXPECT_FALSE(SessionEvent::warning("cameraTransient", "x", "retry").critical);
    EXPECT_FALSE(SessionEvent::focusBestReset("camera", 2.5).critical);
    EXPECT_EQ(SessionEvent::error("c", "m", "a").type, "error");
    EXPECT_EQ(SessionEvent::sunSafetyAcknowledged().fields.size(), 0u);
}

TEST(LogValue, FromParsedJSON) {
    auto parsed = nlohmann::json::parse(
        R"({"t":true,"one":1,"two_and_half":2.5,"three":3.0,"null":null,"text":"x","big":18446744073709551615,
            "list":[1,"a",[false]],"obj":{"k":-4}})");
    // fromJSON keeps integers and floating numbers apart: 1 and -4 stay integers, 2.5 is a number,
    // the whole 3.0 comes back as the integer 3, and an unsigned value beyond int64 becomes a
    // floating number.
    LogValue value = LogValue::fromJSON(parsed);
    LogValue expected = LogValue::Object{
        {"t", true},
        {"one", 1},
        {"two_and_half", 2.5},
        {"three", 3},
        {"null", nullptr},
        {"text", "x"},
        {"big", 18446744073709551615.0},
        {"list", LogValue::Array{1, "a", LogValue::Array{false}}},
        {"obj", LogValue::Object{{"k", -4}}},
    };
    EXPECT_EQ(value, expected);
    EXPECT_NE(LogValue(1), LogValue(1.0)) << "int and number are different cases";
    // A uint64 above int64's range is clamped to INT64_MAX when made into a LogValue.
    EXPECT_EQ(LogValue(std::uint64_t{1} << 63), LogValue(INT64_MAX));
}

// Formatted times carry milliseconds; the FITS form drops the Z, and the folder form uses dashes
// in the time so it fits in a file name. A negative time steps back into the previous day, NaN
// formats as the epoch, and a huge value is clamped to the largest time the format can show.
TEST(DateFormats, TextsAndTheirParsing) {
    EXPECT_EQ(formatInternetDateTime(when), "2025-01-02T21:03:04.123Z");
    EXPECT_EQ(formatFitsDate(when), "2025-01-02T21:03:04.123");
    EXPECT_EQ(formatSessionFolderDate(when), "2025-01-02T21-03-04Z");
    EXPECT_EQ(formatInternetDateTime(Date{0.0}), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(formatInternetDateTime(Date{-0.001}), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(formatInternetDateTime(Date{951782400.5}), "2000-02-29T00:00:00.500Z");
    EXPECT_EQ(formatInternetDateTime(Date{std::nan("")}), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(formatInternetDateTime(Date{1e300}), "9999-12-31T23:59:59.999Z");

    // Parsing is strict: the FITS form needs milliseconds and a real calendar day; the internet
    // form needs fractions and a Z or numeric offset, and the offset is applied, so a time two
    // hours later at +02:00 is the same instant.
    EXPECT_EQ(parseFitsDate("2025-01-02T21:03:04.123"), when);
    EXPECT_EQ(parseFitsDate("2025-01-02T21:03:04"), std::nullopt);
    EXPECT_EQ(parseFitsDate("2025-02-30T21:03:04.123"), std::nullopt);
    EXPECT_EQ(parseInternetDateTime("2025-01-02T21:03:04.123Z"), when);
    EXPECT_EQ(parseInternetDateTime("2025-01-02T23:03:04.123+02:00"), when);
    EXPECT_EQ(parseInternetDateTime("2025-01-02T21:03:04Z"), std::nullopt) << "fractions are required";
    EXPECT_EQ(parseInternetDateTime("2025-01-02T21:03:04.123"), std::nullopt);
    EXPECT_EQ(parseInternetDateTime("yesterday"), std::nullopt);
}
