/*
 * The level is the histogram bin in which the running count first reaches a fraction of the
 * counted samples: 99% of the pixels inside the disk, or 99.95% of every second sample of the
 * frame when there is no disk or it covers no pixel. Raw samples map to 1024 bins and a saturation
 * flag through tables built once per bit depth. The reported level is the centre of that bin, and
 * the saturated fraction is taken over the same samples.
 */
#include "detection/BrightnessMeter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tessarune::BrightnessMeter {

namespace {

constexpr int binCount = 1024;

// Bin and saturation of every possible raw sample, computed once per depth.
struct SampleTable {
    std::vector<std::uint16_t> bin;
    std::vector<std::uint8_t> saturated;

    explicit SampleTable(std::uint32_t maxSample) : bin(maxSample + 1), saturated(maxSample + 1) {
        for (std::uint32_t v = 0; v <= maxSample; ++v) {
            const double normalised = static_cast<double>(v) / static_cast<double>(maxSample);
            // Example: an 8-bit 128 gives 128/255·1024 ≈ 514.01, bin 514; the maximum sample gives
            // 1024, clamped to 1023.
            bin[v] = static_cast<std::uint16_t>(std::min(static_cast<int>(normalised * binCount), binCount - 1));
            saturated[v] = normalised >= saturationLevel;
        }
    }
};

// Function-local statics, so each table is built on first use only, and its initialisation is
// thread-safe.
const SampleTable& tableFor(bool eightBit) {
    static const SampleTable eight(255);
    static const SampleTable sixteen(65535);
    return eightBit ? eight : sixteen;
}

struct Counts {
    std::array<std::int64_t, binCount> histogram{};
    std::int64_t total = 0;
    std::int64_t saturated = 0;
};

// Clamps a row or column bound to −1…limit before converting, so that any disk converts safely.
std::int64_t boundToIndex(double value, std::int64_t limit) {
    if (!(value >= -1.0)) return -1;  // also NaN
    if (value >= static_cast<double>(limit)) return limit;
    return static_cast<std::int64_t>(value);
}

template <typename Sample>
void countDisk(const Sample* samples, std::int64_t width, std::int64_t height, const LunarDisk& disk,
               const SampleTable& table, Counts& counts) {
    const double cx = disk.center.x, cy = disk.center.y, r = disk.radius;
    // Rows from floor(cy − r) to ceil(cy + r), clipped to the image.
    const std::int64_t yFrom = std::max<std::int64_t>(0, boundToIndex(std::floor(cy - r), height));
    const std::int64_t yTo = std::min<std::int64_t>(height - 1, boundToIndex(std::ceil(cy + r), height));
    for (std::int64_t y = yFrom; y <= yTo; ++y) {
        const double dy = static_cast<double>(y) - cy;
        const double h2 = r * r - dy * dy;
        // A row beyond the radius has no chord; the negated test also skips NaN.
        if (!(h2 >= 0.0)) continue;
        const double h = std::sqrt(h2);
        // Columns whose pixel centres lie on the chord: cx = 10, r = 3 on the centre row gives h =
        // 3 and x = 7…13.
        const std::int64_t xFrom = std::max<std::int64_t>(0, boundToIndex(std::ceil(cx - h), width));
        const std::int64_t xTo = std::min<std::int64_t>(width - 1, boundToIndex(std::floor(cx + h), width));
        const Sample* row = samples + y * width;
        for (std::int64_t x = xFrom; x <= xTo; ++x) {
            ++counts.histogram[table.bin[row[x]]];
            counts.saturated += table.saturated[row[x]];
            ++counts.total;
        }
    }
}

template <typename Sample>
void countFrame(const Sample* samples, std::size_t count, const SampleTable& table, Counts& counts) {
    // Stride 2 counts every second sample, halving the work.
    for (std::size_t i = 0; i < count; i += 2) {
        ++counts.histogram[table.bin[samples[i]]];
        counts.saturated += table.saturated[samples[i]];
        ++counts.total;
    }
}

}  // namespace

BrightnessMeasurement measure(const Frame& frame, const std::optional<LunarDisk>& disk) {
    const PixelBuffer& pixels = frame.pixels();
    const bool eightBit = pixels.isEight();
    const SampleTable& table = tableFor(eightBit);
    // Bounded by both the buffer and width·height, so a short buffer is never read past.
    const std::size_t sampleCount = std::min<std::size_t>(pixels.count(), static_cast<std::size_t>(frame.width() * frame.height()));
    Counts counts;
    BrightnessMeasurement result;
    double fraction = 0.9995;
    result.source = BrightnessMeasurement::Source::frame;
    if (disk) {
        if (eightBit) countDisk(pixels.eightBitSamples().data(), frame.width(), frame.height(), *disk, table, counts);
        else countDisk(pixels.sixteenBitSamples().data(), frame.width(), frame.height(), *disk, table, counts);
        // A disk that covers no pixel leaves the total at zero and falls back to the whole frame.
        if (counts.total > 0) {
            fraction = 0.99;
            result.source = BrightnessMeasurement::Source::moon;
        }
    }
    if (counts.total == 0) {
        if (eightBit) countFrame(pixels.eightBitSamples().data(), sampleCount, table, counts);
        else countFrame(pixels.sixteenBitSamples().data(), sampleCount, table, counts);
    }
    // Example: 1000 disk pixels give target ceil(990) = 990. With no samples at all the target is
    // 0, bin 0 is chosen at once and the level is 0.5/1024.
    const double target = std::ceil(fraction * static_cast<double>(counts.total));
    std::int64_t running = 0;
    int bin = binCount - 1;
    for (int i = 0; i < binCount; ++i) {
        running += counts.histogram[i];
        if (static_cast<double>(running) >= target) {
            bin = i;
            break;
        }
    }
    // Bin 513 gives 513.5/1024 ≈ 0.5015.
    result.level = (static_cast<double>(bin) + 0.5) / binCount;
    result.saturatedFraction =
        counts.total == 0 ? 0.0 : static_cast<double>(counts.saturated) / static_cast<double>(counts.total);
    return result;
}

}  // namespace tessarune::BrightnessMeter
