// Frames written here must pass the reference FITS checker with no errors or warnings, and an
// independent reader (astropy) must see the same pixels and header values; files astropy writes
// must decode here. Both tools are required: a missing tool fails the test.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "session_log/FITS.hpp"
#include "tests/session_log/TempFolder.hpp"

using namespace tessarune;

namespace {

// Outcome of one shell command: status stays -1 when the pipe cannot be opened, otherwise it is
// the value pclose returns, which is 0 only for a command that exited normally with 0; output
// holds standard output and standard error together.
struct CommandResult {
    int status = -1;
    std::string output;
};

// Standard error is folded into standard output so a failing tool's messages land in the assertion
// text; the pipe is read in 4096-byte chunks until fread gives 0, and only then closed, since
// pclose waits for the command to end.
CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    result.status = ::pclose(pipe);
    return result;
}

// Single quotes keep spaces and other shell characters in the temporary paths from splitting the
// argument.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

std::string python() {
    // The distribution's interpreter carries the distribution's astropy.
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Builds a valid frame with a fixed pattern: 16-bit samples step by 7919 modulo 65536 and 8-bit
// ones by 31 modulo 256, so neighbouring pixels differ and a byte-order or scaling error shows.
// Binning is 2 with a region of interest and 1 without. Width times height must be at least 3,
// since the first three samples are overwritten next.
Frame interopFrame(bool sixteen, std::int64_t width, std::int64_t height, std::optional<ImageRect> roi,
                std::uint64_t sequence, double monotonicSeconds = 1234.567891) {
    std::vector<std::uint16_t> wide(static_cast<std::size_t>(width * height));
    std::vector<std::uint8_t> narrow(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        wide[i] = static_cast<std::uint16_t>((i * 7919u) % 65536u);
        narrow[i] = static_cast<std::uint8_t>((i * 31u) % 256u);
    }
    // 0, 32768 and 65535 are the bottom, middle and top of the unsigned range; stored signed with
    // an offset of 32768 they land on the signed minimum, zero and maximum.
    wide[0] = 0, wide[1] = 32768, wide[2] = 65535;
    auto pixels = sixteen ? PixelBuffer::sixteen(std::move(wide)) : PixelBuffer::eight(std::move(narrow));
    auto frame = Frame::make(sequence, Timestamp{MonotonicTime{monotonicSeconds}, Date{1735851784.123}},
                             Duration::microseconds(33000), 250, width, height, std::move(pixels),
                             FrameOrigin::hardware("ASI462MC"), roi ? 2 : 1, roi);
    EXPECT_TRUE(frame.hasValue());
    return *frame;
}

}  // namespace

TEST(FITSInteroperability, FitsverifyAcceptsRecordedFrames) {
    // `command -v` exits 0 only when the name resolves, so an absent fitsverify stops the test
    // here instead of failing every case.
    auto version = run("command -v fitsverify");
    ASSERT_EQ(version.status, 0) << "fitsverify is not installed (Debian package fitsverify; see scripts/setup.sh)";

    TempFolder folder;
    struct Case {
        const char* name;
        bool sixteen;
        std::int64_t width, height;
        std::optional<ImageRect> roi;
        double pixelSizeMicrons = 0.0;
        double monotonicSeconds = 1234.567891;
    };
    // The cases cover both sample widths, a full frame and an odd-sized 37 × 21 region of
    // interest, a pixel size card, and a monotonic value of 1e100 whose fixed-point text would not
    // fit a card.
    const Case cases[] = {{"8bit.fits", false, 64, 48, std::nullopt},
                          {"16bit.fits", true, 64, 48, std::nullopt},
                          {"8bit-roi.fits", false, 37, 21, ImageRect{100, 50, 37, 21}},
                          {"16bit-roi.fits", true, 37, 21, ImageRect{100, 50, 37, 21}},
                          {"16bit-pixel-size.fits", true, 64, 48, std::nullopt, 2.9},
                          {"8bit-exponent.fits", false, 16, 8, std::nullopt, 3.75, 1e100}};
    for (const auto& c : cases) {
        auto path = folder / c.name;
        FITS::write(interopFrame(c.sixteen, c.width, c.height, c.roi, 7, c.monotonicSeconds), "guide camera", path,
                    c.pixelSizeMicrons);
        auto result = run("fitsverify " + quoted(path));
        EXPECT_EQ(result.status, 0) << c.name << "\n" << result.output;
        // The summary line is checked as well as the status, so a file that draws only warnings
        // also fails its case.
        EXPECT_NE(result.output.find("Verification found 0 warning(s) and 0 error(s)."), std::string::npos) << c.name << "\n" << result.output;
    }
}

TEST(FITSInteroperability, AstropyReadsWhatWeWriteAndWritesWhatWeRead) {
    // Both modules are imported first, so a missing numpy or astropy fails with the install hint
    // rather than as a script error.
    auto probe = run(python() + " -c 'import astropy, numpy'");
    ASSERT_EQ(probe.status, 0) << "astropy is not available (Debian package python3-astropy; see scripts/setup.sh)\n"
                               << probe.output;

    TempFolder folder;
    std::vector<std::pair<std::filesystem::path, Frame>> written;
    written.emplace_back(folder / "a8.fits", interopFrame(false, 13, 5, std::nullopt, 1));
    written.emplace_back(folder / "a16.fits", interopFrame(true, 13, 5, std::nullopt, 2));
    written.emplace_back(folder / "a16-roi.fits", interopFrame(true, 6, 4, ImageRect{10, 20, 6, 4}, 3000000));
    for (const auto& [path, frame] : written) FITS::write(frame, "guide camera", path);
    // The pixel size card, and a monotonic reading too long for a fixed-point card.
    FITS::write(interopFrame(true, 4, 2, std::nullopt, 4, 1e100), "guide camera", folder / "pixsz.fits", 2.9);

    // Every warning is turned into an error, so any card astropy finds nonstandard makes the
    // script exit non-zero. It reads each file named after the folder argument, writes two files
    // of its own, and prints one JSON object keyed by file name; ZRPIXSZ uses get, so a missing
    // card arrives as JSON null.
    const std::string script = R"PY(
import json, sys, warnings
import numpy as np
from astropy.io import fits
warnings.simplefilter("error")
out = {}
folder = sys.argv[1]
for name in sys.argv[2:]:
    with fits.open(folder + "/" + name) as hdul:
        h = hdul[0].header
        data = hdul[0].data
        out[name] = {
            "dtype": str(data.dtype), "shape": list(data.shape),
            "pixels": [int(v) for v in data.ravel()],
            "DATE-OBS": h["DATE-OBS"], "EXPTIME": h["EXPTIME"], "GAIN": h["GAIN"],
            "XBINNING": h["XBINNING"], "YBINNING": h["YBINNING"], "INSTRUME": h["INSTRUME"],
            "ZRSEQ": h["ZRSEQ"], "ZRMONO": h["ZRMONO"], "ZRSRC": h["ZRSRC"], "ROWORDER": h["ROWORDER"],
            "ZRPIXSZ": h.get("ZRPIXSZ"),
        }
# Files of astropy's own making, for the other direction.
img16 = np.array([[0, 1, 32767], [32768, 40000, 65535]], dtype=np.uint16)
hdu = fits.PrimaryHDU(img16)
hdu.header["EXPTIME"] = 0.5
hdu.header["ZRSEQ"] = 99
hdu.header["ZRMONO"] = 3.25
hdu.header["DATE-OBS"] = "2024-06-30T23:59:59.999"
hdu.header["ZRPIXSZ"] = 5.86
hdu.writeto(folder + "/astropy16.fits")
img8 = np.array([[1, 2], [3, 4], [250, 255]], dtype=np.uint8)
fits.PrimaryHDU(img8).writeto(folder + "/astropy8.fits")
print(json.dumps(out))
)PY";
    writeText(folder / "check.py", script);
    // The folder comes first, then the names to read; astropy16.fits and astropy8.fits are made by
    // the script and are not listed.
    auto result = run(python() + " " + quoted(folder / "check.py") + " " + quoted(folder.path()) +
                      " a8.fits a16.fits a16-roi.fits pixsz.fits");
    ASSERT_EQ(result.status, 0) << result.output;
    auto report = nlohmann::json::parse(result.output);

    for (const auto& [path, frame] : written) {
        const auto& r = report.at(path.filename().string());
        std::vector<std::int64_t> pixels;
        // The expected list comes from rawSample, so astropy must report the unsigned values after
        // its own BZERO scaling for the two lists to match.
        for (std::size_t i = 0; i < frame.sampleCount(); ++i) pixels.push_back(frame.pixels().rawSample(i));
        EXPECT_EQ(r["dtype"], frame.pixels().isSixteen() ? "uint16" : "uint8");
        // numpy orders the axes as rows then columns, so height comes before width.
        EXPECT_EQ(r["shape"], nlohmann::json({frame.height(), frame.width()}));
        EXPECT_EQ(r["pixels"].get<std::vector<std::int64_t>>(), pixels) << path;
        EXPECT_EQ(r["DATE-OBS"], "2025-01-02T21:03:04.123");
        // 33000 microseconds is 0.033 seconds, and the card must read back as exactly that double.
        EXPECT_EQ(r["EXPTIME"], 0.033);
        EXPECT_EQ(r["GAIN"], 250);
        EXPECT_EQ(r["XBINNING"], frame.binning());
        EXPECT_EQ(r["YBINNING"], frame.binning());
        EXPECT_EQ(r["INSTRUME"], "guide camera");
        EXPECT_EQ(r["ZRSEQ"], frame.sequence());
        EXPECT_EQ(r["ZRMONO"], 1234.567891);
        EXPECT_EQ(r["ZRSRC"], "hardware");
        EXPECT_EQ(r["ROWORDER"], "TOP-DOWN");
        EXPECT_TRUE(r["ZRPIXSZ"].is_null()) << "no pixel size given, no card";
    }
    const auto& sized = report.at("pixsz.fits");
    EXPECT_EQ(sized["ZRPIXSZ"], 2.9);
    // 1e100 comes back exactly only because the writer switched to exponent form for it.
    EXPECT_EQ(sized["ZRMONO"], 1e100);
    EXPECT_EQ(sized["pixels"].size(), 8u);

    auto wide = FITS::decode(folder / "astropy16.fits", "s");
    EXPECT_EQ(wide.frame.width(), 3);
    EXPECT_EQ(wide.frame.height(), 2);
    // astropy stores unsigned 16-bit data as signed samples with an offset, and decode must undo
    // that, including both ends of the range.
    EXPECT_EQ(wide.frame.pixels(), PixelBuffer::sixteen({0, 1, 32767, 32768, 40000, 65535}));
    EXPECT_EQ(wide.metadata.exposureSeconds, 0.5);
    EXPECT_EQ(wide.metadata.sequence, 99u);
    EXPECT_EQ(wide.metadata.monotonicSeconds, 3.25);
    EXPECT_EQ(wide.metadata.dateObs, Date{1719791999.999});
    // With no ZRSRC card the source is "unknown"; with no ZRPIXSZ card the pixel size is 0, as the
    // 8-bit file shows below.
    EXPECT_EQ(wide.metadata.source, "unknown");
    EXPECT_EQ(wide.metadata.pixelSizeMicrons, 5.86);

    auto narrow = FITS::decode(folder / "astropy8.fits", "s");
    EXPECT_EQ(narrow.frame.width(), 2);
    EXPECT_EQ(narrow.frame.height(), 3);
    EXPECT_EQ(narrow.frame.pixels(), PixelBuffer::eight({1, 2, 3, 4, 250, 255}));
    EXPECT_EQ(narrow.metadata.pixelSizeMicrons, 0.0);
}
