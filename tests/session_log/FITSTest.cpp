/*
 * Checks the FITS writer and reader against exact bytes and cards: a header of 80-character cards
 * closed by END and padded to 2880-byte blocks, then big-endian samples padded to a block, with
 * 16-bit data stored signed under BZERO 32768. Encoded frames are decoded and compared field by
 * field, while files built by handMade probe defaults, bounds and refusals. Header-only reading
 * must agree with full decoding on values and errors. The last tests cover replacement on write,
 * files the reader refuses to open, and a seeded run of damaged files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <limits>
#include <vector>

#include "core/SeededGenerator.hpp"
#include "session_log/FITS.hpp"
#include "tests/session_log/TempFolder.hpp"

using namespace tessarune;

namespace {

// Every frame here shares one exposure start, a 250 ms exposure, gain 120 and binning 2 with no
// region of interest, so tests vary only pixels, size, sequence and origin.
Frame makeFrame(PixelBuffer pixels, std::int64_t width, std::int64_t height, std::uint64_t sequence = 42,
                FrameOrigin origin = FrameOrigin::simulated("Constant drift")) {
    // 2025-01-02T21:03:04.123Z
    Timestamp start{MonotonicTime{12.5}, Date{1735851784.123}};
    auto frame = Frame::make(sequence, start, Duration::milliseconds(250), 120, width, height, std::move(pixels),
                             std::move(origin), 2, std::nullopt);
    EXPECT_TRUE(frame.hasValue());
    return *frame;
}

// Takes the file up to and including the first END card's 80 bytes, but none of the block padding
// after it; END is searched with its trailing spaces so a longer keyword that merely starts with
// END does not match.
std::string headerOf(const std::vector<std::byte>& file) {
    std::string all(reinterpret_cast<const char*>(file.data()), file.size());
    return all.substr(0, all.find("END     ") + 80);
}

std::vector<std::string> cardsOf(const std::string& header) {
    std::vector<std::string> cards;
    // A trailing piece shorter than 80 bytes is dropped, so every returned card has full width.
    for (std::size_t i = 0; i + 80 <= header.size(); i += 80) cards.push_back(header.substr(i, 80));
    return cards;
}

std::string pad80(std::string s) {
    s.resize(80, ' ');
    return s;
}

// A file made of the given cards (each padded to 80), END, and the given data bytes.
std::string handMade(const std::vector<std::string>& cards, const std::string& data) {
    std::string header;
    for (const auto& c : cards) header += pad80(c);
    header += pad80("END");
    // Rounds the header up to whole 2880-byte blocks with spaces: five cards plus END are 480
    // bytes, and (480 + 2879) / 2880 = 1 block. The data is appended as given, without padding, so
    // each test picks exactly how many data bytes follow.
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    return header + data;
}

// Returns the FITSError the decode throws; other exception types pass through to the test. When
// nothing is thrown the failure is recorded and truncated is returned only so the caller has a
// value to compare.
FITS::FITSError decodeError(const std::string& bytes) {
    try {
        FITS::decode(std::string_view(bytes), "s");
    } catch (const FITS::FITSError& e) {
        return e;
    }
    ADD_FAILURE() << "no FITSError";
    return FITS::FITSError::truncated();
}

}  // namespace

// With BZERO 32768 each sample is stored as value minus 32768: 0 becomes -32768 (0x8000), 32768
// becomes 0 and 65535 becomes 32767 (0x7FFF), each most significant byte first. Three samples take
// 6 bytes, so the data is one zero-padded block of 2880.
TEST(FITS, SixteenBitSamplesAreStoredSignedBigEndianAndReadBack) {
    auto frame = makeFrame(PixelBuffer::sixteen({0, 32768, 65535}), 3, 1);
    auto file = FITS::encode(frame, "guide camera");
    ASSERT_EQ(file.size(), 2u * 2880);
    const std::byte* data = file.data() + 2880;
    std::vector<int> bytes;
    for (int i = 0; i < 6; ++i) bytes.push_back(std::to_integer<int>(data[i]));
    EXPECT_EQ(bytes, (std::vector<int>{0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF}));
    for (std::size_t i = 6; i < 2880; ++i) ASSERT_EQ(data[i], std::byte{0});

    // The decoded frame's origin names the replay passed to decode, not the simulated origin it
    // was written with; the metadata still keeps source "simulated".
    auto decoded = FITS::decode(std::span<const std::byte>(file), "2025-01-02T21-03-04Z_3fa9c1");
    EXPECT_EQ(decoded.frame.pixels(), frame.pixels());
    EXPECT_EQ(decoded.frame.origin(), FrameOrigin::replay("2025-01-02T21-03-04Z_3fa9c1"));
    EXPECT_EQ(decoded.frame.sequence(), 42u);
    EXPECT_EQ(decoded.frame.exposureStart(), frame.exposureStart());
    EXPECT_EQ(decoded.frame.exposureDuration(), Duration::milliseconds(250));
    EXPECT_EQ(decoded.frame.gain(), 120);
    EXPECT_EQ(decoded.frame.binning(), 2);
    EXPECT_FALSE(decoded.frame.roi().has_value());
    EXPECT_EQ(decoded.metadata, FITS::Metadata(frame, "guide camera"));
    EXPECT_EQ(decoded.metadata.source, "simulated");
}

TEST(FITS, HeaderCardsOfASixteenBitFrame) {
    auto frame = makeFrame(PixelBuffer::sixteen(std::vector<std::uint16_t>(100 * 100, 7)), 100, 100, 1234567);
    auto file = FITS::encode(frame, "guide camera");
    // 100 × 100 samples of 2 bytes are 20000 bytes, which round up to 7 blocks of 2880, that is
    // 20160.
    EXPECT_EQ(file.size(), 2880u + 20160u);
    // Numbers are right-aligned to end at column 30, strings are quoted from column 11, and the
    // order of the cards is fixed.
    std::vector<std::string> expected{
        "SIMPLE  =                    T",
        "BITPIX  =                   16",
        "NAXIS   =                    2",
        "NAXIS1  =                  100",
        "NAXIS2  =                  100",
        "BZERO   =                32768",
        "BSCALE  =                    1",
        "DATE-OBS= '2025-01-02T21:03:04.123' / UTC exposure start",
        "EXPTIME =             0.250000 / seconds",
        "GAIN    =                  120",
        "XBINNING=                    2",
        "YBINNING=                    2",
        "INSTRUME= 'guide camera'",
        "ZRSEQ   =              1234567 / Tessarune frame sequence",
        "ZRMONO  =            12.500000 / Tessarune monotonic s",
        "ZRSRC   = 'simulated'",
        "ROWORDER= 'TOP-DOWN'",
        "END",
    };
    for (auto& card : expected) card = pad80(card);
    EXPECT_EQ(cardsOf(headerOf(file)), expected);
}

TEST(FITS, PixelSizeIsWrittenAfterTheSourceWhenKnownAndReadBack) {
    auto frame = makeFrame(PixelBuffer::eight({1, 2}), 2, 1);
    auto file = FITS::encode(frame, "guide camera", 3.76);
    auto cards = cardsOf(headerOf(file));
    // An 8-bit frame has 15 cards, without BZERO and BSCALE; the pixel size adds one and END
    // another, giving 17, with ZRPIXSZ at index 14 right after ZRSRC.
    ASSERT_EQ(cards.size(), 17u);
    EXPECT_EQ(cards[13], pad80("ZRSRC   = 'simulated'"));
    EXPECT_EQ(cards[14].substr(0, 30), "ZRPIXSZ =             3.760000");
    auto decoded = FITS::decode(std::span<const std::byte>(file), "s");
    EXPECT_EQ(decoded.metadata, FITS::Metadata(frame, "guide camera", 3.76));
    EXPECT_EQ(decoded.metadata.pixelSizeMicrons, 3.76);

    // Unknown sizes write no card.
    for (double absent : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(cardsOf(headerOf(FITS::encode(frame, "g", absent))).size(), 16u) << absent;
    // Absent, not a number or not positive when read: 0.
    std::string data = std::string(1, '\x05') + std::string(2879, '\0');
    // The data is one byte for a 1 × 1 8-bit frame. An empty value stands for a file with no
    // ZRPIXSZ card; the others cover a negative, zero, not a number, a value that overflows a
    // double, and a string.
    for (const char* value : {"", "-3.5", "0", "NaN", "1e999", "'big'"}) {
        std::vector<std::string> cards{"BITPIX  = 8", "NAXIS1  = 1", "NAXIS2  = 1"};
        if (*value) cards.push_back(std::string("ZRPIXSZ = ") + value);
        EXPECT_EQ(FITS::decode(std::string_view(handMade(cards, data)), "s").metadata.pixelSizeMicrons, 0.0) << value;
    }
}

TEST(FITS, NumbersTooLongForACardSurviveARoundTrip) {
    // "%.6f" of 1e100 has 108 characters; cut to the card it would read as another number.
    for (double monotonic : {1e100, -1.7976931348623157e308, 123456789012345678901234567890.0, 12.5}) {
        auto start = Timestamp{MonotonicTime{monotonic}, Date{0.0}};
        auto frame = *Frame::make(1, start, Duration::milliseconds(10), 0, 1, 1, PixelBuffer::eight({1}),
                                  FrameOrigin::replay("r"), 1, std::nullopt);
        // The pixel size 1e80 is also too long for fixed-point text, so both real cards take
        // exponent form in every round.
        auto file = FITS::encode(frame, "g", 1e80);
        for (const auto& card : cardsOf(headerOf(file))) EXPECT_EQ(card.size(), 80u);
        auto decoded = FITS::decode(std::span<const std::byte>(file), "s");
        EXPECT_EQ(decoded.metadata.monotonicSeconds, monotonic);
        EXPECT_EQ(decoded.metadata.pixelSizeMicrons, 1e80);
    }
    EXPECT_EQ(FITS::realText(1e100), "1E+100");
    EXPECT_EQ(FITS::realText(0.25), "0.250000");
    // %.6f of 1e62 is 63 digits, a point and 6 decimals, 70 characters: exactly what remains of an
    // 80-byte card after the 10 characters of keyword and "= ".
    EXPECT_EQ(FITS::realText(1e62).size(), 70u) << "a fixed text of exactly 70 characters still fits";
}

TEST(FITS, EightBitFramesHaveNoScalingCards) {
    auto frame = makeFrame(PixelBuffer::eight({1, 2, 3, 4, 5, 6}), 3, 2, 7, FrameOrigin::hardware("ASI120MM"));
    auto file = FITS::encode(frame, "guide camera");
    auto cards = cardsOf(headerOf(file));
    EXPECT_EQ(cards.size(), 16u);  // 15 cards and END
    EXPECT_EQ(cards[1], pad80("BITPIX  =                    8"));
    for (const auto& c : cards) EXPECT_NE(c.substr(0, 5), "BZERO");
    EXPECT_EQ(cards[13], pad80("ZRSRC   = 'hardware'"));
    // 8-bit samples are stored unchanged, so the sixth data byte holds the sixth pixel, 6.
    EXPECT_EQ(std::to_integer<int>(file[2880 + 5]), 6);
    auto decoded = FITS::decode(std::span<const std::byte>(file), "x");
    EXPECT_EQ(decoded.frame.pixels(), frame.pixels());
    EXPECT_EQ(decoded.metadata.source, "hardware");
}

TEST(FITS, StringCardsKeepTheirClosingQuote) {
    // String values are padded inside the quotes to at least 8 characters, quotes inside are
    // doubled, and keywords longer than 8 characters are cut to 8.
    EXPECT_EQ(FITS::card("INSTRUME", FITS::CardValue::string, "a"), pad80("INSTRUME= 'a       '"));
    EXPECT_EQ(FITS::card("INSTRUME", FITS::CardValue::string, "O'Neil's"), pad80("INSTRUME= 'O''Neil''s'"));
    EXPECT_EQ(FITS::card("LONGKEYWORD", FITS::CardValue::number, "1"), pad80("LONGKEYW=                    1"));
    // A number longer than the 20-character field is not cut; it simply starts right after "= ".
    EXPECT_EQ(FITS::card("N", FITS::CardValue::number, std::string(25, '9')), pad80("N       = " + std::string(25, '9')));

    std::string longText(100, 'x');
    auto c = FITS::card("INSTRUME", FITS::CardValue::string, longText, "a comment");
    // The value is cut so that "INSTRUME= '", 68 characters and the closing quote fill exactly 80;
    // the comment is dropped and nothing is padded.
    EXPECT_EQ(c, "INSTRUME= '" + std::string(68, 'x') + "'");
    // A doubled quote that does not fit is left out whole, so it cannot swallow the closing quote.
    auto q = FITS::card("INSTRUME", FITS::CardValue::string, std::string(67, 'y') + "'z");
    // After 67 characters only one place is left before the closing quote, too few for the doubled
    // quote, so the quote and all that follows it are dropped and a space ends the card.
    EXPECT_EQ(q, "INSTRUME= '" + std::string(67, 'y') + "' ");
    // Non-printable or non-ASCII text is not allowed in a header.
    EXPECT_EQ(FITS::card("INSTRUME", FITS::CardValue::string, "caf\xC3\xA9\t"),
              pad80("INSTRUME= 'caf???  '"));

    // Each reads back as the text that was written.
    for (const auto& text : {std::string("O'Neil's"), longText, std::string(67, 'y') + "'z"}) {
        auto file = handMade({"SIMPLE  = T", "BITPIX  = 8", "NAXIS1  = 1", "NAXIS2  = 1",
                              FITS::card("INSTRUME", FITS::CardValue::string, text)},
                             std::string(2880, '\0'));
        // What was cut on writing stays cut: the long text reads back as 68 characters and the
        // text with the late quote as its 67 leading characters.
        auto expected = text == longText ? std::string(68, 'x') : text == "O'Neil's" ? text : std::string(67, 'y');
        EXPECT_EQ(FITS::decode(std::string_view(file), "s").metadata.instrument, expected);
    }
}

TEST(FITS, ReaderFailures) {
    auto valid = FITS::encode(makeFrame(PixelBuffer::sixteen(std::vector<std::uint16_t>(100 * 30, 9)), 100, 30), "g");
    std::string bytes(reinterpret_cast<const char*>(valid.data()), valid.size());

    // 100 × 30 16-bit samples are 6000 bytes, so 5999 bytes of data are one short.
    EXPECT_EQ(decodeError(bytes.substr(0, 2880 + 5999)), FITS::FITSError::truncated());  // inside the pixels
    // The padding after the pixels is not needed.
    EXPECT_EQ(FITS::decode(std::string_view(bytes).substr(0, 2880 + 6000), "s").frame.height(), 30);
    EXPECT_EQ(decodeError(bytes.substr(0, 1000)), FITS::FITSError::truncated());  // no END
    // A missing NAXIS2, and below it a non-integer NAXIS1, both count as absent keys.
    EXPECT_EQ(decodeError(handMade({"SIMPLE  = T", "BITPIX  = 8", "NAXIS1  = 1"}, std::string(2880, '\0'))),
              FITS::FITSError::invalidHeader("missing BITPIX/NAXIS"));
    EXPECT_EQ(decodeError(handMade({"BITPIX  = 8", "NAXIS1  = 1.5", "NAXIS2  = 1"}, std::string(2880, '\0'))),
              FITS::FITSError::invalidHeader("missing BITPIX/NAXIS"));
    EXPECT_EQ(decodeError(handMade({"BITPIX  = 32", "NAXIS1  = 1", "NAXIS2  = 1"}, std::string(2880, '\0'))),
              FITS::FITSError::unsupportedBitpix(32));
    // Sizes are checked against the bytes present before anything is allocated.
    EXPECT_EQ(decodeError(handMade({"BITPIX  = 16", "NAXIS1  = 4294967296", "NAXIS2  = 4294967296"}, "")),
              FITS::FITSError::truncated());
    // In the case above, each size is 2^32, so the pixel count is 2^64, which does not fit 64
    // bits; here INT64_MAX × 3 overflows too. Both still come out as truncated, not as a small
    // wrapped size that the bytes present could satisfy.
    EXPECT_EQ(decodeError(handMade({"BITPIX  = 8", "NAXIS1  = 9223372036854775807", "NAXIS2  = 3"},
                                   std::string(2880, '\0'))),
              FITS::FITSError::truncated());
    // A 20-digit size beyond the 64-bit range does not parse, so it counts as missing rather than
    // as a huge size.
    EXPECT_EQ(decodeError(handMade({"BITPIX  = 8", "NAXIS1  = 99999999999999999999", "NAXIS2  = 1"}, "")),
              FITS::FITSError::invalidHeader("missing BITPIX/NAXIS"));
    // Negative or zero sizes describe no frame.
    for (const char* naxis1 : {"NAXIS1  = -5", "NAXIS1  = 0"}) {
        // These sizes pass the header checks and are refused when the frame is built, so the error
        // is a FrameValidationError, not a FITSError.
        try {
            FITS::decode(std::string_view(handMade({"BITPIX  = 8", naxis1, "NAXIS2  = 2"}, std::string(2880, 0))), "s");
            ADD_FAILURE();
        } catch (const FrameValidationError& e) {
            EXPECT_EQ(e, FrameValidationError::invalidDimensions());
        }
    }
}

// Those who need no pixels (the replay camera's opening) read the header alone: a file cut right
// after its header still tells its size and metadata, from bytes and from a file of which no
// more than the header is read.
TEST(FITS, TheHeaderAloneGivesTheSizeAndTheMetadata) {
    const Frame frame = makeFrame(PixelBuffer::sixteen(std::vector<std::uint16_t>(100 * 30, 9)), 100, 30);
    auto valid = FITS::encode(frame, "guide camera", 2.9);
    // A 16-bit frame's header fits in its first block, so these 2880 bytes hold the whole header
    // and no pixel.
    const std::string headerOnly(reinterpret_cast<const char*>(valid.data()), 2880);
    TempFolder folder;
    writeText(folder / "header.fits", headerOnly);

    const auto bytes = std::as_bytes(std::span(headerOnly.data(), headerOnly.size()));
    for (const FITS::Header& header : {FITS::decodeHeader(bytes), FITS::readHeader(folder / "header.fits")}) {
        EXPECT_EQ(header.bitpix, 16);
        EXPECT_EQ(header.width, 100);
        EXPECT_EQ(header.height, 30);
        EXPECT_EQ(header.metadata, FITS::Metadata(frame, "guide camera", 2.9));
    }
    // Full decoding of the same bytes or file still needs the pixels.
    EXPECT_EQ(decodeError(headerOnly), FITS::FITSError::truncated());
    EXPECT_THROW(FITS::decode(folder / "header.fits", "s"), FITS::FITSError);

    // The header's own failures stay those of the reader.
    writeText(folder / "no-end.fits", headerOnly.substr(0, 1000));
    EXPECT_THROW(FITS::readHeader(folder / "no-end.fits"), FITS::FITSError);
    // A file that cannot be opened gives the filesystem error, not a FITSError.
    EXPECT_THROW(FITS::readHeader(folder / "missing.fits"), std::filesystem::filesystem_error);
}

// A frame larger than any camera's is refused from its header: its pixels, present in full (here
// a sparse file of 268 MB), are never read.
TEST(FITS, AFrameLargerThanAnyCameraIsRefusedBeforeItsPixelsAreRead) {
    TempFolder folder;
    const auto file = folder / "huge.fits";
    const std::string header = handMade({"SIMPLE  = T", "BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 16385",
                                         "NAXIS2  = 16385"},
                                        "");
    writeText(file, header);
    // resize_file extends the file with zeros up to the 16385 × 16385 data bytes, so the file is
    // long enough and only the frame size can stop the decode.
    std::filesystem::resize_file(file, header.size() + std::uintmax_t{16385} * 16385);

    // The header itself still reads; the size limit applies only when pixels would be decoded.
    EXPECT_EQ(FITS::readHeader(file).width, 16385);
    try {
        FITS::decode(file, "s");
        ADD_FAILURE() << "decoded";
    } catch (const FITS::FITSError& e) {
        EXPECT_EQ(e, FITS::FITSError::invalidHeader("16385 × 16385 pixels is larger than any camera frame"));
    }
}

// A header is read no further than its bound of blocks: one whose END card comes later (or never)
// is refused as an invalid header however large the file, while a short file without END is
// still truncated. Bytes, header alone and files all give the same answer.
TEST(FITS, AHeaderIsReadNoFurtherThanItsBoundOfBlocks) {
    const std::size_t bound = FITS::maxHeaderBlocks;
    // The image's cards, then comment cards up to the last card of block `endBlock` (1-based),
    // which is END unless `withEnd` is false; then the pixels of a 2 × 2 8-bit frame.
    auto file = [](std::size_t endBlock, bool withEnd) {
        // Five image cards, then comments until one card is left in block endBlock, then the
        // closing card, so the header ends exactly at endBlock × 2880 bytes: for endBlock 3 that
        // is 8640 bytes, 108 cards. A 2880-byte block follows, of which the 2 × 2 frame uses 4
        // bytes.
        std::string header = pad80("SIMPLE  =                    T") + pad80("BITPIX  =                    8") +
                             pad80("NAXIS   =                    2") + pad80("NAXIS1  =                    2") +
                             pad80("NAXIS2  =                    2");
        while (header.size() < endBlock * 2880 - 80) header += pad80("COMMENT  a card that says nothing");
        header += pad80(withEnd ? "END" : "COMMENT  the last card");
        return header + std::string(2880, '\x07');
    };
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<FITS::FITSError> error;  // none: the frame reads
    };
    const FITS::FITSError unended = FITS::FITSError::invalidHeader(
        "no END card in the first " + std::to_string(bound) + " header blocks");
    // The two no-END cases drop the trailing data block so the file ends on a card; 300 blocks
    // runs past the bound and gives unended, while 3 blocks ends before it and gives truncated.
    const std::vector<Case> cases{
        {"END closing the last block of the bound", file(bound, true), std::nullopt},
        {"END one block past the bound", file(bound + 1, true), unended},
        {"300 blocks of cards and no END", file(300, false).substr(0, 300 * 2880), unended},
        {"no END and the file ends within the bound", file(3, false).substr(0, 3 * 2880),
         FITS::FITSError::truncated()},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / "frame.fits";
        writeText(path, c.bytes);
        const auto bytes = std::as_bytes(std::span(c.bytes.data(), c.bytes.size()));
        // The same bytes go through all four entry points, from memory and from a file, header
        // alone and whole frame, and each must give the same error or none.
        const std::vector<std::function<void()>> reads{
            [&] { FITS::decodeHeader(bytes); },
            [&] { FITS::readHeader(path); },
            [&] { FITS::decode(bytes, "s"); },
            [&] { FITS::decode(path, "s"); },
        };
        for (std::size_t i = 0; i < reads.size(); ++i) {
            SCOPED_TRACE(i);
            try {
                reads[i]();
                EXPECT_FALSE(c.error.has_value()) << "read whole";
            } catch (const FITS::FITSError& e) {
                ASSERT_TRUE(c.error.has_value()) << e.what();
                EXPECT_EQ(e, *c.error) << e.what();
            }
        }
    }
}

TEST(FITS, ForeignFilesTakeDefaults) {
    // Big-endian −1, 0 and 300 with BZERO 0: the negative sample reads as 0.
    std::string data = std::string("\xFF\xFF\x00\x00\x01\x2C", 6) + std::string(2874, '\0');
    // Values followed by a slash and a comment still parse, and COMMENT and HISTORY cards are
    // ignored even when HISTORY looks like a string value.
    auto file = handMade({"SIMPLE  =                    T / conforms", "BITPIX  =                   16 / bits",
                          "NAXIS   =                    2", "NAXIS1  =                    3",
                          "NAXIS2  =                    1", "BZERO   =                  0.0", "COMMENT no value here",
                          "HISTORY = 'not a value either'"},
                         data);
    auto decoded = FITS::decode(std::string_view(file), "old");
    EXPECT_EQ(decoded.frame.pixels(), PixelBuffer::sixteen({0, 0, 300}));
    EXPECT_EQ(decoded.frame.sequence(), 0u);
    // With no timing, gain, binning or provenance cards the defaults are a zero start, a 1 ms
    // exposure, gain 0, binning 1, and "unknown" for instrument and source.
    EXPECT_EQ(decoded.frame.exposureStart(), (Timestamp{MonotonicTime{0.0}, Date{0.0}}));
    EXPECT_EQ(decoded.frame.exposureDuration(), Duration::fromSeconds(0.001));
    EXPECT_EQ(decoded.frame.gain(), 0);
    EXPECT_EQ(decoded.frame.binning(), 1);
    FITS::Metadata expected;
    expected.dateObs = Date{0.0};
    expected.exposureSeconds = 0.001;
    expected.gain = 0;
    expected.binning = 1;
    expected.instrument = "unknown";
    expected.sequence = 0;
    expected.monotonicSeconds = 0.0;
    expected.source = "unknown";
    EXPECT_EQ(decoded.metadata, expected);
}

TEST(FITS, ValuesThatAreNotFiniteNumbersCountAsAbsent) {
    // One 16-bit sample whose bytes read as 16; it decodes as 16, so a BZERO that counts as absent
    // applies no offset.
    std::string data = std::string("\x00\x10", 2) + std::string(2878, '\0');
    // 1.0D3 uses the D exponent letter, which is not accepted as a number here.
    for (const char* bad : {"NaN", "nan", "Inf", "-inf", "1e999", "1.0D3"}) {
        auto file = handMade({"BITPIX  = 16", "NAXIS1  = 1", "NAXIS2  = 1", std::string("BZERO   = ") + bad,
                              std::string("EXPTIME = ") + bad, std::string("ZRMONO  = ") + bad,
                              std::string("GAIN    = ") + bad},
                             data);
        auto decoded = FITS::decode(std::string_view(file), "s");
        EXPECT_EQ(decoded.frame.pixels(), PixelBuffer::sixteen({16})) << bad;
        EXPECT_EQ(decoded.metadata.exposureSeconds, 0.001) << bad;
        EXPECT_EQ(decoded.metadata.monotonicSeconds, 0.0) << bad;
        EXPECT_EQ(decoded.metadata.gain, 0) << bad;
    }
    // A tiny exposure is floored for the frame, kept as read in the metadata; BZERO far out clamps.
    auto file = handMade({"BITPIX  = 16", "NAXIS1  = 2", "NAXIS2  = 1", "BZERO   = 1e300", "EXPTIME = 0",
                          "ZRSEQ   = 18446744073709551615", "DATE-OBS= '2025-01-02T21:03:04.5'"},
                         std::string(2880, '\0'));
    // ZRSEQ at the largest 64-bit unsigned value must come back exactly, which a double could not
    // hold.
    auto decoded = FITS::decode(std::string_view(file), "s");
    // Both stored samples are 0, and 0 plus 1e300 clamps to the top of the 16-bit range.
    EXPECT_EQ(decoded.frame.pixels(), PixelBuffer::sixteen({65535, 65535}));
    EXPECT_EQ(decoded.frame.exposureDuration(), Duration::fromSeconds(1e-6));
    EXPECT_EQ(decoded.metadata.exposureSeconds, 0.0);
    EXPECT_EQ(decoded.metadata.sequence, 18446744073709551615ull);
    EXPECT_EQ(decoded.metadata.dateObs, Date{0.0}) << "two digits of milliseconds do not match the pattern";
}

TEST(FITS, WriteReplacesAtomicallyAndLeavesNoTemporaryFile) {
    TempFolder folder;
    auto path = folder / "000042.fits";
    FITS::write(makeFrame(PixelBuffer::eight({1, 2}), 2, 1), "guide camera", path);
    // Writing the same path twice must replace the file, and afterwards the folder holds that one
    // file, with no temporary left by either write.
    FITS::write(makeFrame(PixelBuffer::eight({3, 4}), 2, 1), "guide camera", path);
    auto decoded = FITS::decode(path, "s");
    EXPECT_EQ(decoded.frame.pixels(), PixelBuffer::eight({3, 4}));
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(folder.path())) {
        ++entries;
        EXPECT_EQ(e.path().filename(), "000042.fits");
    }
    EXPECT_EQ(entries, 1);
    EXPECT_THROW(FITS::decode(folder / "missing.fits", "s"), std::filesystem::filesystem_error);
    // Only regular files are read: a FIFO would hang the reader, a device would never end.
    ASSERT_EQ(::mkfifo((folder / "000001.fits").c_str(), 0600), 0);
    EXPECT_THROW(FITS::decode(folder / "000001.fits", "s"), std::filesystem::filesystem_error);
    // A symbolic link to a device is refused like the device itself, and so is a folder.
    std::filesystem::create_symlink("/dev/zero", folder / "000002.fits");
    EXPECT_THROW(FITS::decode(folder / "000002.fits", "s"), std::filesystem::filesystem_error);
    EXPECT_THROW(FITS::decode(folder.path(), "s"), std::filesystem::filesystem_error);
    // Writing does not create missing parent folders; it throws instead.
    EXPECT_THROW(FITS::write(makeFrame(PixelBuffer::eight({1}), 1, 1), "g", folder / "no" / "such" / "x.fits"),
                 std::filesystem::filesystem_error);
}

// Thousands of damaged files: every outcome must be a frame or one of the documented errors.
TEST(FITS, DamagedFilesNeverCrashTheReader) {
    // A fixed seed makes every run apply the same damage, so a failure can be reproduced.
    SeededGenerator random(7);
    std::vector<std::string> seeds;
    for (bool sixteen : {false, true}) {
        auto frame = sixteen ? makeFrame(PixelBuffer::sixteen(std::vector<std::uint16_t>(40 * 30, 1000)), 40, 30)
                             : makeFrame(PixelBuffer::eight(std::vector<std::uint8_t>(40 * 30, 9)), 40, 30);
        auto bytes = FITS::encode(frame, "guide camera");
        seeds.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // Values at the edges of integer and double ranges, empty and broken strings, and bare
    // separators.
    const char* numbers[] = {"-1", "0", "1", "65536", "2147483648", "-9223372036854775808", "NaN", "1e308",
                             "-1e308", "''", "'", "4294967296", "  ", "/", "16", "8", "-32", "1e-320"};
    const char* keys[] = {"BITPIX  ", "NAXIS1  ", "NAXIS2  ", "BZERO   ", "EXPTIME ", "ZRSEQ   ", "DATE-OBS", "END     "};
    int decoded = 0, refused = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string file = seeds[random.next() % 2];
        // Each round starts from an intact 8-bit or 16-bit file and applies one of four kinds of
        // damage.
        switch (random.next() % 4) {
            case 0:  // cut anywhere
                // The new size is below the full size and may be zero.
                file.resize(random.next() % file.size());
                break;
            case 1:  // flip bytes
                for (int k = 0; k < 1 + int(random.next() % 8); ++k)
                    file[random.next() % file.size()] = static_cast<char>(random.next());
                break;
            case 2: {  // put a strange value on a card
                // Cards 0 to 19 lie in the first 1600 bytes, inside the header block, so the
                // replaced card may be a written card, END or the padding after it.
                std::size_t cardIndex = random.next() % 20;
                std::string c = std::string(keys[random.next() % 8]) + "= " + numbers[random.next() % 18];
                c.resize(80, ' ');
                file.replace(cardIndex * 80, 80, c);
                break;
            }
            default:  // header damage inside the first block
                // The 21 characters are card syntax, digits and letters of END, so the damaged
                // header stays close to parseable.
                for (int k = 0; k < 40; ++k) file[random.next() % 2880] = "='/ -0123456789ENDTXA"[random.next() % 21];
        }
        try {
            auto result = FITS::decode(std::string_view(file), "fuzz");
            // A frame that does decode must hold exactly width × height samples.
            EXPECT_EQ(result.frame.sampleCount(),
                      static_cast<std::size_t>(result.frame.width() * result.frame.height()));
            ++decoded;
        } catch (const FITS::FITSError&) {
            ++refused;
        } catch (const FrameValidationError&) {
            ++refused;
        }
    }
    // Both outcomes must occur, so the damage neither always breaks the file nor always misses.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
}
