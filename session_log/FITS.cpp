#include "session_log/FITS.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cmath>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "core/Format.hpp"
#include "core/Utf8.hpp"
#include "session_log/AtomicFile.hpp"
#include "session_log/DateFormats.hpp"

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

namespace {

using FitsValues = std::map<std::string, std::string, std::less<>>;

// Where END was found in a run of header bytes: the offset right after its card, or nothing when
// the bytes end first.
std::optional<std::size_t> fitsEndOfHeader(std::span<const std::byte> data, std::size_t from = 0) {
    for (std::size_t offset = from; data.size() - offset >= cardSize; offset += cardSize) {
        std::string_view text(reinterpret_cast<const char*>(data.data() + offset), cardSize);
        if (trimmed(text.substr(0, 8)) == "END") return offset + cardSize;
    }
    return std::nullopt;
}

constexpr std::size_t maxHeaderBytes = FITS::maxHeaderBlocks * blockSize;

// A header whose END card is not within the bound of blocks.
FITS::FITSError unendedHeader() {
    return FITS::FITSError::invalidHeader("no END card in the first " + std::to_string(FITS::maxHeaderBlocks) +
                                          " header blocks");
}

// The cards' values up to END, and the offset right after the END card. Throws truncated when the
// bytes end before END, and an invalid header when END is not within the bound of blocks.
std::pair<FitsValues, std::size_t> readFitsCards(std::span<const std::byte> data) {
    FitsValues values;
    std::size_t offset = 0;
    for (;;) {
        if (offset >= maxHeaderBytes) throw unendedHeader();
        if (data.size() - offset < cardSize) throw FITS::FITSError::truncated();
        std::string_view text(reinterpret_cast<const char*>(data.data() + offset), cardSize);
        offset += cardSize;
        std::string_view keyword = trimmed(text.substr(0, 8));
        if (keyword == "END") break;
        // Cards are read by byte columns; only the values are turned into well-formed text.
        if (text.substr(8, 2) == "= ")
            values[replacingInvalidUTF8(keyword)] = replacingInvalidUTF8(cardValue(text.substr(10)));
    }
    return {std::move(values), offset};
}

const std::string* fitsText(const FitsValues& values, std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> fitsInteger(const FitsValues& values, std::string_view key) {
    const std::string* v = fitsText(values, key);
    return v ? parseInteger<std::int64_t>(*v) : std::nullopt;
}

std::optional<double> fitsNumber(const FitsValues& values, std::string_view key) {
    const std::string* v = fitsText(values, key);
    return v ? parseNumber(*v) : std::nullopt;
}

// The header's depth and size, checked in the reader's order: present, a supported depth, sides
// of at least 1.
FITS::Header fitsHeaderOf(const FitsValues& values) {
    auto bitpix = fitsInteger(values, "BITPIX");
    auto width = fitsInteger(values, "NAXIS1");
    auto height = fitsInteger(values, "NAXIS2");
    if (!bitpix || !width || !height) throw FITS::FITSError::invalidHeader("missing BITPIX/NAXIS");
    if (*bitpix != 8 && *bitpix != 16) throw FITS::FITSError::unsupportedBitpix(*bitpix);
    if (*width < 1 || *height < 1) throw FrameValidationError::invalidDimensions();

    FITS::Header header;
    header.bitpix = *bitpix;
    header.width = *width;
    header.height = *height;
    FITS::Metadata& metadata = header.metadata;
    const std::string* date = fitsText(values, "DATE-OBS");
    metadata.dateObs = (date ? parseFitsDate(*date) : std::nullopt).value_or(Date{0.0});
    metadata.exposureSeconds = fitsNumber(values, "EXPTIME").value_or(0.001);
    metadata.gain = fitsInteger(values, "GAIN").value_or(0);
    metadata.binning = fitsInteger(values, "XBINNING").value_or(1);
    const std::string* instrument = fitsText(values, "INSTRUME");
    metadata.instrument = instrument ? *instrument : "unknown";
    const std::string* sequence = fitsText(values, "ZRSEQ");
    metadata.sequence = (sequence ? parseInteger<std::uint64_t>(*sequence) : std::nullopt).value_or(0);
    metadata.monotonicSeconds = fitsNumber(values, "ZRMONO").value_or(0.0);
    const std::string* source = fitsText(values, "ZRSRC");
    metadata.source = source ? *source : "unknown";
    metadata.pixelSizeMicrons = std::max(fitsNumber(values, "ZRPIXSZ").value_or(0.0), 0.0);
    return header;
}

std::size_t fitsSampleBytes(const FITS::Header& header) { return header.bitpix == 16 ? 2 : 1; }

// The bytes of the pixels, once `available` bytes follow the header: truncated when they do not
// hold the pixels, an invalid header when the frame is larger than any frame may be.
std::size_t fitsDataBytes(const FITS::Header& header, std::size_t available) {
    const std::size_t sampleBytes = fitsSampleBytes(header);
    // Compared by division so that no product can overflow.
    const auto w = static_cast<std::uint64_t>(header.width), h = static_cast<std::uint64_t>(header.height);
    if (w > available / sampleBytes || h > available / sampleBytes / w) throw FITS::FITSError::truncated();
    if (!isFrameSizeWithinBound(header.width, header.height)) {
        throw FITS::FITSError::invalidHeader(std::to_string(header.width) + " × " + std::to_string(header.height) +
                                             " pixels is larger than any camera frame");
    }
    return static_cast<std::size_t>(w * h) * sampleBytes;
}

// Stored 16-bit samples: big-endian signed values, plus BZERO, cut toward zero and clamped.
void convertFitsSixteen(const std::byte* stored, std::size_t count, double bzero, std::uint16_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
        auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(
            (std::to_integer<unsigned>(stored[2 * i]) << 8) | std::to_integer<unsigned>(stored[2 * i + 1])));
        double v = std::trunc(static_cast<double>(raw) + bzero);
        out[i] = v <= 0.0 ? 0 : v >= 65535.0 ? 65535 : static_cast<std::uint16_t>(v);
    }
}

FITS::Decoded fitsDecoded(FITS::Header header, PixelBuffer pixels, const std::string& sessionID) {
    const FITS::Metadata& metadata = header.metadata;
    auto frame = Frame::make(metadata.sequence, Timestamp{MonotonicTime{metadata.monotonicSeconds}, metadata.dateObs},
                             Duration::fromSeconds(std::max(metadata.exposureSeconds, 1e-6)), metadata.gain,
                             header.width, header.height, std::move(pixels), FrameOrigin::replay(sessionID),
                             metadata.binning, std::nullopt);
    if (!frame) throw frame.error();
    return FITS::Decoded{std::move(*frame), std::move(header.metadata)};
}

// A frame file opened for reading; reads what is asked for, no more.
class FitsFile {
public:
    explicit FitsFile(const std::filesystem::path& path) : path_(path) {
        do {
            // Without blocking: opening a FIFO would otherwise wait for a writer that never comes.
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) fail("cannot open", errno);
        struct stat info {};
        if (::fstat(fd_, &info) != 0) fail("cannot read", errno);
        if (!S_ISREG(info.st_mode)) fail("not a regular file", S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
        size_ = static_cast<std::size_t>(info.st_size);
    }
    ~FitsFile() { ::close(fd_); }
    FitsFile(const FitsFile&) = delete;
    FitsFile& operator=(const FitsFile&) = delete;

    std::size_t size() const { return size_; }

    // Reads up to `count` bytes at `offset` into `into`; returns how many there were.
    std::size_t read(std::size_t offset, std::byte* into, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd_, into + done, count - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot read", errno);
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    // The header blocks, up to and including the one with the END card; throws truncated when
    // the file ends first, and an invalid header when no END card is within the bound of blocks
    // (no more than those are read).
    std::vector<std::byte> headerBlocks() {
        std::vector<std::byte> header;
        for (;;) {
            const std::size_t at = header.size();
            header.resize(at + blockSize);
            header.resize(at + read(at, header.data() + at, blockSize));
            if (fitsEndOfHeader(header, at)) return header;
            if (header.size() < at + blockSize) throw FITS::FITSError::truncated();
            if (header.size() >= maxHeaderBytes) throw unendedHeader();
        }
    }

private:
    [[noreturn]] void fail(const char* what, int code) const {
        throw std::filesystem::filesystem_error(what, path_, std::error_code(code, std::generic_category()));
    }

    std::filesystem::path path_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

}  // namespace

FITS::Header FITS::decodeHeader(std::span<const std::byte> bytes) { return fitsHeaderOf(readFitsCards(bytes).first); }

FITS::Header FITS::readHeader(const std::filesystem::path& file) {
    FitsFile frameFile(file);
    return decodeHeader(frameFile.headerBlocks());
}

FITS::Decoded FITS::decode(std::string_view bytes, const std::string& sessionID) {
    return decode(std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()), sessionID);
}

FITS::Decoded FITS::decode(std::span<const std::byte> data, const std::string& sessionID) {
    auto [values, end] = readFitsCards(data);
    Header header = fitsHeaderOf(values);
    const std::size_t dataStart = (end + blockSize - 1) / blockSize * blockSize;
    const std::size_t available = data.size() > dataStart ? data.size() - dataStart : 0;
    const std::size_t bytes = fitsDataBytes(header, available);
    const std::size_t count = bytes / fitsSampleBytes(header);
    const std::byte* samples = data.data() + dataStart;

    PixelBuffer pixels;
    if (header.bitpix == 16) {
        PixelBuffer::Sixteen out(count);
        convertFitsSixteen(samples, count, fitsNumber(values, "BZERO").value_or(0.0), out.data());
        pixels = PixelBuffer::sixteen(std::move(out));
    } else {
        PixelBuffer::Eight out(count);
        std::memcpy(out.data(), samples, count);
        pixels = PixelBuffer::eight(std::move(out));
    }
    return fitsDecoded(std::move(header), std::move(pixels), sessionID);
}

FITS::Decoded FITS::decode(const std::filesystem::path& file, const std::string& sessionID) {
    FitsFile frameFile(file);
    const std::vector<std::byte> headerBytes = frameFile.headerBlocks();
    auto [values, end] = readFitsCards(headerBytes);
    Header header = fitsHeaderOf(values);
    const std::size_t dataStart = (end + blockSize - 1) / blockSize * blockSize;
    const std::size_t available = frameFile.size() > dataStart ? frameFile.size() - dataStart : 0;
    const std::size_t bytes = fitsDataBytes(header, available);
    const std::size_t count = bytes / fitsSampleBytes(header);

    PixelBuffer pixels;
    if (header.bitpix == 16) {
        // Converted a piece at a time, so that the stored bytes are never held whole beside the samples.
        const double bzero = fitsNumber(values, "BZERO").value_or(0.0);
        PixelBuffer::Sixteen out(count);
        constexpr std::size_t piece = std::size_t{1} << 20;  // samples
        std::vector<std::byte> stored(std::min(count, piece) * 2);
        for (std::size_t first = 0; first < count; first += piece) {
            const std::size_t n = std::min(piece, count - first);
            if (frameFile.read(dataStart + first * 2, stored.data(), n * 2) < n * 2) throw FITSError::truncated();
            convertFitsSixteen(stored.data(), n, bzero, out.data() + first);
        }
        pixels = PixelBuffer::sixteen(std::move(out));
    } else {
        PixelBuffer::Eight out(count);
        if (frameFile.read(dataStart, reinterpret_cast<std::byte*>(out.data()), count) < count) {
            throw FITSError::truncated();  // the file shrank while it was read
        }
        pixels = PixelBuffer::eight(std::move(out));
    }
    return fitsDecoded(std::move(header), std::move(pixels), sessionID);
}

}  // namespace tessarune
