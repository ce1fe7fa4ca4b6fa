#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Frame.hpp"
#include "core/Time.hpp"

namespace tessarune {

// One camera frame as a FITS file: 80-character header cards in 2880-byte blocks, then the
// samples (8-bit, or 16-bit stored signed with BZERO 32768) big-endian, rows top-down, padded to
// 2880 bytes. The reader takes any simple two-dimensional 8- or 16-bit image and falls back to
// defaults for the system's own "ZR" keywords when they are absent.
struct FITS {
    // What the header says beyond the pixels.
    struct Metadata {
        Date dateObs;                  // wall-clock start of the exposure
        double exposureSeconds = 0.0;
        std::int64_t gain = 0;
        std::int64_t binning = 1;
        std::string instrument;
        std::uint64_t sequence = 0;
        double monotonicSeconds = 0.0;  // exposure start on the session's monotonic clock
        std::string source;             // "hardware", "simulated", "replay"; "unknown" when absent
        double pixelSizeMicrons = 0.0;  // the camera's unbinned pixel size in micrometres; 0 = absent

        Metadata() = default;
        Metadata(const Frame& frame, std::string instrument, double pixelSizeMicrons = 0.0);
        bool operator==(const Metadata&) const = default;
    };

    // Why a file cannot be decoded.
    class FITSError : public std::exception {
    public:
        enum class Kind { invalidHeader, unsupportedBitpix, truncated };

        static FITSError invalidHeader(std::string detail) { return FITSError(Kind::invalidHeader, std::move(detail), 0); }
        static FITSError unsupportedBitpix(std::int64_t bitpix) { return FITSError(Kind::unsupportedBitpix, {}, bitpix); }
        static FITSError truncated() { return FITSError(Kind::truncated, {}, 0); }

        Kind kind() const { return kind_; }
        const std::string& detail() const { return detail_; }  // invalidHeader only
        std::int64_t bitpix() const { return bitpix_; }        // unsupportedBitpix only
        const char* what() const noexcept override { return text_.c_str(); }

        bool operator==(const FITSError& o) const {
            return kind_ == o.kind_ && detail_ == o.detail_ && bitpix_ == o.bitpix_;
        }

    private:
        FITSError(Kind kind, std::string detail, std::int64_t bitpix);
        Kind kind_;
        std::string detail_;
        std::int64_t bitpix_;
        std::string text_;
    };

    // The most 2880-byte blocks a header may take (3600 cards; the writer's header takes one). A
    // file whose END card is not within them is refused as an invalid header, and nothing of it
    // past them is read; one that ends before them without END is truncated.
    static constexpr std::size_t maxHeaderBlocks = 100;

    struct Decoded {
        Frame frame;
        Metadata metadata;
    };

    // What a header says without the pixels: the sample depth (8 or 16), the image size (both
    // sides at least 1) and the metadata.
    struct Header {
        std::int64_t bitpix = 8;
        std::int64_t width = 0;
        std::int64_t height = 0;
        Metadata metadata;
    };

    // A positive `pixelSizeMicrons` (the unbinned pixel size) is written as the card ZRPIXSZ; zero,
    // a negative or a non-finite value writes no such card.
    static std::vector<std::byte> encode(const Frame& frame, std::string_view instrument,
                                         double pixelSizeMicrons = 0.0);
    // Encodes and replaces `file` atomically (a temporary name that does not end in ".fits", then
    // a rename). Throws std::filesystem::filesystem_error.
    static void write(const Frame& frame, std::string_view instrument, const std::filesystem::path& file,
                      double pixelSizeMicrons = 0.0);

    // Reads a file's bytes back into a frame of origin replay(sessionID). Throws FITSError, or a
    // FrameValidationError (thrown as a value) when the header describes no valid frame.
    // Every size is checked against the bytes present before anything is allocated; a frame of
    // more than maxFrameSamples samples is refused as an invalid header.
    static Decoded decode(std::span<const std::byte> bytes, const std::string& sessionID);
    static Decoded decode(std::string_view bytes, const std::string& sessionID);
    // The same from a file: its header is read first, and its pixels only once the header has
    // passed every check, so an oversized frame is refused without reading it. A read failure
    // throws std::filesystem::filesystem_error.
    static Decoded decode(const std::filesystem::path& file, const std::string& sessionID);

    // Only the header, for those who need no pixels: throws what decode throws for the header
    // (FITSError::truncated when the bytes end before an END card, an invalid header when none is
    // within maxHeaderBlocks, missing BITPIX/NAXIS, an unsupported BITPIX,
    // FrameValidationError::invalidDimensions for a side below 1); the pixels are not looked at.
    static Header decodeHeader(std::span<const std::byte> bytes);
    // Reads no more of the file than its header blocks.
    static Header readHeader(const std::filesystem::path& file);

    // One header card, exactly 80 characters (exposed for tests).
    enum class CardValue { number, string };
    static std::string card(std::string_view keyword, CardValue kind, std::string_view value,
                            std::string_view comment = {});
    // A real number's value text: "%.6f", or, when that is too long for a card's value field, the
    // shortest exponent form that reads back as the same number.
    static std::string realText(double value);
};

}  // namespace tessarune
