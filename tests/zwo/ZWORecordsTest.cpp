/*
 * Checks the pure pieces beneath a ZWO camera session: how SDK error codes become text and a
 * ZWOError message, how fixed byte offsets in the raw AsiCameraInfo and AsiControlCaps records are
 * read, how a camera name is cut, decoded and scrubbed, how a camera ID string is parsed, and how
 * capture sizes, read waits and read buffers are derived. Each test builds its input bytes or
 * values directly, so no fake camera or session is needed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "hardware_interfaces/ErrorText.hpp"
#include "tests/zwo/FakeAsiSdk.hpp"
#include "zwo/AcquisitionLoop.hpp"
#include "zwo/ZWOCameraProvider.hpp"
#include "zwo/ZWOError.hpp"

using namespace tessarune;

namespace {

TEST(ZWOErrorTest, CodeTextsAndDescription) {
    // Codes the table does not name, here 6, 12, a negative value and one past the last named
    // code, fall back to "error N".
    const std::vector<std::pair<std::int32_t, std::string>> cases{
        {0, "success"},          {1, "invalid index"},      {2, "invalid camera ID"},   {3, "invalid control"},
        {4, "camera closed"},    {5, "camera removed"},     {10, "value out of range"}, {11, "timeout"},
        {13, "buffer too small"}, {14, "video mode active"}, {15, "exposure in progress"}, {16, "general error"},
        {6, "error 6"},          {12, "error 12"},          {-1, "error -1"},           {17, "error 17"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(ZWOError::codeText(code), text) << code;

    // The message joins the function name with the code's text, and errorText gives the same
    // string from an exception_ptr.
    const ZWOError error(5, "ASIOpenCamera");
    EXPECT_STREQ(error.what(), "ASIOpenCamera failed: camera removed");
    EXPECT_EQ(errorText(std::make_exception_ptr(error)), "ASIOpenCamera failed: camera removed");
}

TEST(AsiRecordTest, FieldsAtTheirOffsets) {
    AsiCameraInfo info;
    const std::int32_t id = 7;
    const std::int64_t height = 1096, width = 1936;
    const std::uint32_t one = 1;
    const double pixel = 2.9;
    // Each value is copied into the raw record at the offset its accessor reads: the name from 0,
    // the ID at 64, height at 72, width at 80, the colour flag at 88, pixel size at 192 and the
    // ST-4 flag at 204.
    std::memcpy(info.bytes.data(), "ZWO ASI120MM", 12);
    std::memcpy(info.bytes.data() + 64, &id, 4);
    std::memcpy(info.bytes.data() + 72, &height, 8);
    std::memcpy(info.bytes.data() + 80, &width, 8);
    std::memcpy(info.bytes.data() + 88, &one, 4);
    std::memcpy(info.bytes.data() + 192, &pixel, 8);
    std::memcpy(info.bytes.data() + 204, &one, 4);
    EXPECT_EQ(info.name(), "ZWO ASI120MM");
    EXPECT_EQ(info.cameraID(), 7);
    EXPECT_EQ(info.maxHeight(), 1096);
    EXPECT_EQ(info.maxWidth(), 1936);
    EXPECT_TRUE(info.isColor());
    EXPECT_EQ(info.pixelSize(), 2.9);
    EXPECT_TRUE(info.hasST4());

    // ASI_BOOL is true only as 1.
    const std::uint32_t two = 2;
    std::memcpy(info.bytes.data() + 204, &two, 4);
    EXPECT_FALSE(info.hasST4());

    AsiControlCaps caps;
    const std::int64_t maximum = 570, minimum = -3;
    const std::int32_t type = 1;
    // Control caps keep the maximum at 192, the minimum at 200 and the control type at 224; the
    // negative minimum shows the 64-bit value is read as signed.
    std::memcpy(caps.bytes.data() + 192, &maximum, 8);
    std::memcpy(caps.bytes.data() + 200, &minimum, 8);
    std::memcpy(caps.bytes.data() + 224, &type, 4);
    EXPECT_EQ(caps.maxValue(), 570);
    EXPECT_EQ(caps.minValue(), -3);
    EXPECT_EQ(caps.controlType(), 1);
}

TEST(AsiRecordTest, NameEndsAtTheFirstNulOrAfter64BytesAndIsDecodedLeniently) {
    AsiCameraInfo info;
    // All 64 name bytes are non-NUL, so the expected result shows the name stops after 64 bytes
    // instead of running on into the ID field.
    std::string full(64, 'A');
    full[63] = 'Z';
    std::memcpy(info.bytes.data(), full.data(), 64);
    const std::int32_t id = 0x41414141;  // the byte after the name is not NUL either
    std::memcpy(info.bytes.data() + 64, &id, 4);
    EXPECT_EQ(info.name(), full);

    AsiCameraInfo early;
    // Bytes after the first NUL are dropped.
    std::memcpy(early.bytes.data(), "ASI\0junk", 8);
    EXPECT_EQ(early.name(), "ASI");

    AsiCameraInfo invalid;
    // A byte that is not valid UTF-8 becomes the replacement character instead of failing the
    // read.
    std::memcpy(invalid.bytes.data(), "ASI\xff" "178", 7);
    EXPECT_EQ(invalid.name(), "ASI\xEF\xBF\xBD" "178");
}

// The name is shown in lists, messages and the log as it is read here: a control character or a
// line break from the library never reaches them.
TEST(AsiRecordTest, ControlCharactersInTheNameBecomeSpaces) {
    // Each control character becomes exactly one space, so a CR LF pair gives two; other non-ASCII
    // characters pass through unchanged, and a lone lead byte before a newline becomes a
    // replacement character followed by a space.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"ZWO ASI\n290MM", "ZWO ASI 290MM"},
        {"ZWO\r\nASI290MM\t", "ZWO  ASI290MM "},
        {"\x1b[31mASI\x7f", " [31mASI "},
        {"ASI\xC2\x85" "290\xC2\x9B" "MM", "ASI 290 MM"},          // C1: NEL, CSI
        {"ASI\xE2\x80\xA8" "290\xE2\x80\xA9", "ASI 290 "},          // line and paragraph separators
        {"ASI \xC2\xB5m \xC3\xA9", "ASI \xC2\xB5m \xC3\xA9"},          // other text stays
        {"ASI\xC2\n", "ASI\xEF\xBF\xBD "},
    };
    for (const auto& [raw, shown] : cases) {
        AsiCameraInfo info;
        info.setName(raw);
        EXPECT_EQ(info.name(), shown) << raw;
    }
}

TEST(CameraIdTest, DecimalThirtyTwoBitIdsOnly) {
    // Accepted: one optional sign, decimal digits with leading zeros, values inside the int32
    // range. Rejected: surrounding spaces, empty or sign-only text, trailing letters, hex, and
    // values one past either int32 bound.
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases{
        {"3", 3},           {"+3", 3},          {"-3", -3},         {"0", 0},
        {"007", 7},         {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
        {" 3", std::nullopt}, {"3 ", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
        {"+", std::nullopt}, {"-", std::nullopt}, {"+-3", std::nullopt}, {"3a", std::nullopt},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ZWOCameraProvider::parseCameraID(text), expected) << '"' << text << '"';
    }
}

TEST(CaptureTest, FormatSizesAndWaits) {
    // The 1937×1096 sensor is divided by the binning: 1937 is trimmed to 1936 at bin 1, bin 2
    // gives 968×548, and at bin 3 the quotient 645×365 is trimmed to 640×364.
    EXPECT_EQ(CaptureFormat::of(1937, 1096, 1), (CaptureFormat{1936, 1096}));
    EXPECT_EQ(CaptureFormat::of(1937, 1096, 2), (CaptureFormat{968, 548}));
    EXPECT_EQ(CaptureFormat::of(1937, 1096, 3), (CaptureFormat{640, 364}));

    // The expected waits are twice the exposure in whole milliseconds plus 500: 5 ms gives 510, 2
    // s gives 4500, and 1,999,999 µs doubles to 3999.998 ms, truncated to 3999, giving 4499.
    EXPECT_EQ(AcquisitionLoop::waitMilliseconds(Duration::milliseconds(5)), 510);
    EXPECT_EQ(AcquisitionLoop::waitMilliseconds(Duration::seconds(2)), 4500);
    EXPECT_EQ(AcquisitionLoop::waitMilliseconds(Duration::microseconds(32)), 500);       // 0.064 ms truncated
    EXPECT_EQ(AcquisitionLoop::waitMilliseconds(Duration::microseconds(1'999'999)), 4499);
    // Six million seconds would overflow a 32-bit millisecond count, so the result clamps to
    // INT32_MAX.
    EXPECT_EQ(AcquisitionLoop::waitMilliseconds(Duration::seconds(3'000'000)), 2147483647);  // saturates
}

// Fills a read buffer as the library would.
PixelBuffer pixelsOf(BitDepth depth, std::vector<std::uint8_t> bytes, bool color, std::int64_t w, std::int64_t h) {
    // The buffer is sized in samples, w*h; the byte count check confirms the caller passed one
    // byte per 8-bit sample or two per 16-bit sample.
    AcquisitionLoop::ReadBuffer buffer(depth, static_cast<std::size_t>(w * h));
    EXPECT_EQ(buffer.byteCount(), static_cast<std::int64_t>(bytes.size()));
    std::memcpy(buffer.bytes(), bytes.data(), bytes.size());
    // The returned frame keeps the buffer's storage, as the next test checks by pointer.
    return buffer.takePixels(color, w, h);
}

TEST(CaptureTest, PixelsFromTheReadBuffer) {
    // 16-bit samples arrive low byte first.
    auto sixteen = pixelsOf(BitDepth::sixteen, {0x34, 0x12, 0xff, 0x00}, false, 2, 1);
    ASSERT_TRUE(sixteen.isSixteen());
    EXPECT_EQ(sixteen.rawSample(0), 0x1234u);
    EXPECT_EQ(sixteen.rawSample(1), 0x00ffu);

    // The buffer the library wrote into becomes the frame's samples.
    AcquisitionLoop::ReadBuffer buffer(BitDepth::eight, 4);
    // The pointer is taken before takePixels so it can be compared with the frame's sample data,
    // showing the frame uses the same storage.
    const std::uint8_t* storage = buffer.bytes();
    auto eight = buffer.takePixels(false, 2, 2);
    ASSERT_TRUE(eight.isEight());
    EXPECT_EQ(eight.eightBitSamples().data(), storage);
    // 1936 × 1096 samples at two bytes each is 4,243,712 bytes.
    EXPECT_EQ(AcquisitionLoop::ReadBuffer(BitDepth::sixteen, 1936 * 1096).byteCount(), 4'243'712);

    // A colour sensor's mosaic becomes luminance: the 2×2 mean of 10, 20, 30, 41 is 25 (rounded).
    auto colour = pixelsOf(BitDepth::eight, {10, 20, 30, 41}, true, 2, 2);
    // 10 + 20 + 30 + 41 = 101, and 101 / 4 = 25.25, so every sample of the 2×2 block, first and
    // last alike, reads 25.
    EXPECT_EQ(colour.rawSample(0), 25u);
    EXPECT_EQ(colour.rawSample(3), 25u);
}

}  // namespace
