#include "session_log/FITS.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <map>
#include <optional>

#include "core/Format.hpp"
#include "session_log/AtomicFile.hpp"
#include "session_log/DateFormats.hpp"
#include "session_log/Utf8.hpp"

namespace tessarune {

namespace {

constexpr std::size_t blockSize = 2880;
constexpr std::size_t cardSize = 80;

std::string padRight(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A whole number in plain decimal with an optional sign; nothing for anything else or overflow.
template <class Int>
std::optional<Int> parseInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    Int value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A finite decimal number; "NaN", "Inf", other spellings and overflow count as absent.
std::optional<double> parseNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The value of a card's value field (everything after "= ").
std::string cardValue(std::string_view field) {
    std::string_view rest = trimmed(field);
    if (!rest.empty() && rest.front() == '\'') {
        std::string value;
        for (std::size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] != '\'') {
                value.push_back(rest[i]);
            } else if (i + 1 < rest.size() && rest[i + 1] == '\'') {
                value.push_back('\'');
                ++i;
            } else {
                return std::string(trimmed(value));
            }
        }
        return std::string(trimmed(field));  // no closing quote: the whole text
    }
    if (auto slash = field.find(" /"); slash != std::string_view::npos) return std::string(trimmed(field.substr(0, slash)));
    return std::string(trimmed(field));
}

void appendSamples(std::vector<std::byte>& out, const PixelBuffer& pixels) {
    if (pixels.isSixteen()) {
        auto samples = pixels.sixteenBitSamples();
        std::size_t at = out.size();
        out.resize(at + samples.size() * 2);
        for (std::uint16_t v : samples) {
            out[at++] = static_cast<std::byte>((v >> 8) ^ 0x80);  // v − 32768, big-endian
            out[at++] = static_cast<std::byte>(v & 0xFF);
        }
    } else {
        auto samples = pixels.eightBitSamples();
        std::size_t at = out.size();
        out.resize(at + samples.size());
        std::memcpy(out.data() + at, samples.data(), samples.size());
    }
}

void padTo(std::vector<std::byte>& out, std::size_t start, std::byte fill) {
    std::size_t length = out.size() - start;
    if (length % blockSize) out.resize(out.size() + (blockSize - length % blockSize), fill);
}

}  // namespace

FITS::FITSError::FITSError(Kind kind, std::string detail, std::int64_t bitpix)
    : kind_(kind), detail_(std::move(detail)), bitpix_(bitpix) {
    switch (kind) {
        case Kind::invalidHeader: text_ = "invalid FITS header: " + detail_; break;
        case Kind::unsupportedBitpix: text_ = "unsupported FITS BITPIX " + std::to_string(bitpix_); break;
        case Kind::truncated: text_ = "truncated FITS file"; break;
    }
}

FITS::Metadata::Metadata(const Frame& frame, std::string instrumentName, double pixelSize)
    : dateObs(frame.exposureStart().wall),
      exposureSeconds(frame.exposureDuration().secondsValue()),
      gain(frame.gain()),
      binning(frame.binning()),
      instrument(std::move(instrumentName)),
      sequence(frame.sequence()),
      monotonicSeconds(frame.exposureStart().monotonic.seconds),
      source(kindName(frame.origin())),
      pixelSizeMicrons(std::isfinite(pixelSize) && pixelSize > 0.0 ? pixelSize : 0.0) {}

std::string FITS::realText(double value) {
    std::string fixed = formatFixed(value, 6);
    if (fixed.size() <= cardSize - 10) return fixed;
    // Cut to the card, the fixed text would read back as another number.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    for (char& ch : text)
        if (ch == 'e') ch = 'E';
    return text;
}

std::string FITS::card(std::string_view keyword, CardValue kind, std::string_view value, std::string_view comment) {
    std::string line = padRight(std::string(keyword.substr(0, 8)), 8) + "= ";
    if (kind == CardValue::number) {
        line += value.size() < 20 ? std::string(20 - value.size(), ' ') + std::string(value) : std::string(value);
    } else {
        // Header text must be printable ASCII; anything else becomes "?". The text is cut inside
        // its quotes when it would not fit on the card, never between the two quotes of a pair.
        std::string quoted;
        std::size_t room = cardSize - 10 - 2;
        for (char ch : value) {
            std::string piece = ch == '\'' ? "''" : std::string(1, (ch >= 32 && ch <= 126) ? ch : '?');
            if (quoted.size() + piece.size() > room) break;
            quoted += piece;
        }
        line += padRight("'" + padRight(quoted, 8) + "'", 20);
    }
    if (!comment.empty()) line += " / " + std::string(comment);
    if (line.size() > cardSize) line.resize(cardSize);
    return padRight(line, cardSize);
}

std::vector<std::byte> FITS::encode(const Frame& frame, std::string_view instrument, double pixelSizeMicrons) {
    Metadata metadata(frame, std::string(instrument), pixelSizeMicrons);
    const bool sixteen = frame.pixels().isSixteen();
    std::string header;
    auto add = [&header](std::string c) { header += c; };
    add(card("SIMPLE", CardValue::number, "T"));
    add(card("BITPIX", CardValue::number, sixteen ? "16" : "8"));
    add(card("NAXIS", CardValue::number, "2"));
    add(card("NAXIS1", CardValue::number, std::to_string(frame.width())));
    add(card("NAXIS2", CardValue::number, std::to_string(frame.height())));
    if (sixteen) {
        add(card("BZERO", CardValue::number, "32768"));
        add(card("BSCALE", CardValue::number, "1"));
    }
    add(card("DATE-OBS", CardValue::string, formatFitsDate(metadata.dateObs), "UTC exposure start"));
    add(card("EXPTIME", CardValue::number, realText(metadata.exposureSeconds), "seconds"));
    add(card("GAIN", CardValue::number, std::to_string(metadata.gain)));
    add(card("XBINNING", CardValue::number, std::to_string(metadata.binning)));
    add(card("YBINNING", CardValue::number, std::to_string(metadata.binning)));
    add(card("INSTRUME", CardValue::string, metadata.instrument));
    add(card("ZRSEQ", CardValue::number, std::to_string(metadata.sequence), "Tessarune frame sequence"));
    add(card("ZRMONO", CardValue::number, realText(metadata.monotonicSeconds), "Tessarune monotonic s"));
    add(card("ZRSRC", CardValue::string, metadata.source));
    if (metadata.pixelSizeMicrons > 0.0)
        add(card("ZRPIXSZ", CardValue::number, realText(metadata.pixelSizeMicrons), "unbinned pixel size um"));
    // Rows are stored top-down, as the frame holds them; viewers that honour this card show the
    // file the way the live preview does.
    add(card("ROWORDER", CardValue::string, "TOP-DOWN"));
    add(padRight("END", cardSize));
    if (header.size() % blockSize) header.append(blockSize - header.size() % blockSize, ' ');

    std::vector<std::byte> out;
    std::size_t dataBytes = frame.pixels().count() * (sixteen ? 2 : 1);
    out.reserve(header.size() + dataBytes + blockSize);
    for (char ch : header) out.push_back(static_cast<std::byte>(ch));
    std::size_t dataStart = out.size();
    appendSamples(out, frame.pixels());
    padTo(out, dataStart, std::byte{0});
    return out;
}

void FITS::write(const Frame& frame, std::string_view instrument, const std::filesystem::path& file,
                 double pixelSizeMicrons) {
    auto bytes = encode(frame, instrument, pixelSizeMicrons);
    writeFileAtomically(file, std::span<const std::byte>(bytes));
}

FITS::Decoded FITS::decode(std::string_view bytes, const std::string& sessionID) {
    return decode(std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()), sessionID);
}

FITS::Decoded FITS::decode(const std::filesystem::path& file, const std::string& sessionID) {
    std::string bytes = readWholeFile(file);
    return decode(std::string_view(bytes), sessionID);
}

FITS::Decoded FITS::decode(std::span<const std::byte> data, const std::string& sessionID) {
    std::map<std::string, std::string, std::less<>> values;
    std::size_t offset = 0;
    for (;;) {
        if (data.size() - offset < cardSize) throw FITSError::truncated();
        std::string_view text(reinterpret_cast<const char*>(data.data() + offset), cardSize);
        offset += cardSize;
        std::string_view keyword = trimmed(text.substr(0, 8));
        if (keyword == "END") break;
        // Cards are read by byte columns; only the values are turned into well-formed text.
        if (text.substr(8, 2) == "= ")
            values[replacingInvalidUTF8(keyword)] = replacingInvalidUTF8(cardValue(text.substr(10)));
    }
    auto text = [&values](std::string_view key) -> const std::string* {
        auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    };
    auto integer = [&](std::string_view key) -> std::optional<std::int64_t> {
        const std::string* v = text(key);
        return v ? parseInteger<std::int64_t>(*v) : std::nullopt;
    };
    auto number = [&](std::string_view key) -> std::optional<double> {
        const std::string* v = text(key);
        return v ? parseNumber(*v) : std::nullopt;
    };

    auto bitpix = integer("BITPIX");
    auto width = integer("NAXIS1");
    auto height = integer("NAXIS2");
    if (!bitpix || !width || !height) throw FITSError::invalidHeader("missing BITPIX/NAXIS");
    const std::size_t dataStart = (offset + blockSize - 1) / blockSize * blockSize;
    const std::size_t available = data.size() > dataStart ? data.size() - dataStart : 0;
    if (*bitpix != 8 && *bitpix != 16) throw FITSError::unsupportedBitpix(*bitpix);
    if (*width < 1 || *height < 1) throw FrameValidationError::invalidDimensions();
    const std::size_t sampleBytes = *bitpix == 16 ? 2 : 1;
    // Compared by division so that no product can overflow.
    const auto w = static_cast<std::uint64_t>(*width), h = static_cast<std::uint64_t>(*height);
    if (w > available / sampleBytes || h > available / sampleBytes / w) throw FITSError::truncated();
    const std::size_t count = static_cast<std::size_t>(w * h);
    const std::byte* samples = data.data() + dataStart;

    PixelBuffer pixels;
    if (*bitpix == 16) {
        const double bzero = number("BZERO").value_or(0.0);
        PixelBuffer::Sixteen out(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(
                (std::to_integer<unsigned>(samples[2 * i]) << 8) | std::to_integer<unsigned>(samples[2 * i + 1])));
            double v = std::trunc(static_cast<double>(raw) + bzero);
            out[i] = v <= 0.0 ? 0 : v >= 65535.0 ? 65535 : static_cast<std::uint16_t>(v);
        }
        pixels = PixelBuffer::sixteen(std::move(out));
    } else {
        PixelBuffer::Eight out(count);
        std::memcpy(out.data(), samples, count);
        pixels = PixelBuffer::eight(std::move(out));
    }

    Metadata metadata;
    const std::string* date = text("DATE-OBS");
    metadata.dateObs = (date ? parseFitsDate(*date) : std::nullopt).value_or(Date{0.0});
    metadata.exposureSeconds = number("EXPTIME").value_or(0.001);
    metadata.gain = integer("GAIN").value_or(0);
    metadata.binning = integer("XBINNING").value_or(1);
    const std::string* instrument = text("INSTRUME");
    metadata.instrument = instrument ? *instrument : "unknown";
    const std::string* sequence = text("ZRSEQ");
    metadata.sequence = (sequence ? parseInteger<std::uint64_t>(*sequence) : std::nullopt).value_or(0);
    metadata.monotonicSeconds = number("ZRMONO").value_or(0.0);
    const std::string* source = text("ZRSRC");
    metadata.source = source ? *source : "unknown";
    metadata.pixelSizeMicrons = std::max(number("ZRPIXSZ").value_or(0.0), 0.0);

    auto frame = Frame::make(metadata.sequence, Timestamp{MonotonicTime{metadata.monotonicSeconds}, metadata.dateObs},
                             Duration::fromSeconds(std::max(metadata.exposureSeconds, 1e-6)), metadata.gain, *width,
                             *height, std::move(pixels), FrameOrigin::replay(sessionID), metadata.binning, std::nullopt);
    if (!frame) throw frame.error();
    return Decoded{std::move(*frame), std::move(metadata)};
}

}  // namespace tessarune
