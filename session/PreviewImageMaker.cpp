#include "session/PreviewImageMaker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

namespace tessarune {

namespace {

// Every value below is computed exactly as the per-pixel definition reads, in double:
//   level = sample ÷ full scale, bin = ⌊level × 255⌋ capped at 255,
//   output = ⌊clamp((level − black) ÷ (white − black) × 255, 0, 255)⌋.
// Samples take at most 65536 values, so bins and outputs are looked up per sample value instead
// of being recomputed per pixel; the tables hold the very same doubles' results, so no output byte
// differs from the direct evaluation.

double levelOf(std::uint32_t sample, double fullScale) { return static_cast<double>(sample) / fullScale; }

std::uint8_t binOf(double level) {
    const auto bin = static_cast<int>(level * 255.0);
    return static_cast<std::uint8_t>(std::min(bin, 255));
}

struct Stretch {
    double black = 0.0;
    double white = 1.0;

    std::uint8_t operator()(double level) const {
        const double v = (level - black) / (white - black) * 255.0;
        if (!(v >= 0.0)) return 0;  // negative or not a number
        if (v > 255.0) return 255;
        return static_cast<std::uint8_t>(v);
    }
};

template <class Sample> constexpr double fullScaleOf() { return sizeof(Sample) == 1 ? 255.0 : 65535.0; }
template <class Sample> constexpr std::size_t valueCountOf() { return sizeof(Sample) == 1 ? 256 : 65536; }

// The histogram bin of every sample value; it never changes, so it is built once.
template <class Sample> const std::vector<std::uint8_t>& binTable() {
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(valueCountOf<Sample>());
        for (std::size_t v = 0; v < t.size(); ++v)
            t[v] = binOf(levelOf(static_cast<std::uint32_t>(v), fullScaleOf<Sample>()));
        return t;
    }();
    return table;
}

// The output byte of every sample value for one stretch. The output never decreases as the sample
// grows (each step of the evaluation is a correctly rounded operation with fixed positive
// operands), so a range whose two ends give the same byte gives that byte throughout; splitting
// ranges until that holds needs a few thousand evaluations even for 65536 values.
template <class Sample> void fillOutputTable(std::span<std::uint8_t> table, const Stretch& stretch) {
    const auto out = [&](std::size_t v) {
        return stretch(levelOf(static_cast<std::uint32_t>(v), fullScaleOf<Sample>()));
    };
    if constexpr (sizeof(Sample) == 1) {
        for (std::size_t v = 0; v < table.size(); ++v) table[v] = out(v);
    } else {
        struct Range {
            std::size_t first, last;
            std::uint8_t atFirst, atLast;
        };
        std::vector<Range> pending{{0, table.size() - 1, out(0), out(table.size() - 1)}};
        while (!pending.empty()) {
            const Range r = pending.back();
            pending.pop_back();
            if (r.atFirst == r.atLast) {
                std::memset(table.data() + r.first, r.atFirst, r.last - r.first + 1);
            } else if (r.last - r.first == 1) {
                table[r.first] = r.atFirst;
                table[r.last] = r.atLast;
            } else {
                const std::size_t mid = r.first + (r.last - r.first) / 2;
                const std::uint8_t atMid = out(mid);
                pending.push_back({r.first, mid, r.atFirst, atMid});
                pending.push_back({mid, r.last, atMid, r.atLast});
            }
        }
    }
}

template <class Sample>
void render(const Sample* samples, std::int64_t frameWidth, std::int64_t step, const PreviewImage& preview,
            std::vector<std::uint8_t>& pixels) {
    const auto width = static_cast<std::size_t>(preview.width);
    const auto height = static_cast<std::size_t>(preview.height);
    const auto columnStep = static_cast<std::size_t>(step);
    const auto rowStride = static_cast<std::size_t>(step) * static_cast<std::size_t>(frameWidth);

    // Pass 1: histogram of the sampled pixels. Four interleaved counter sets keep runs of equal
    // bins (a dark sky) from waiting on the same counter.
    const std::uint8_t* bins = binTable<Sample>().data();
    std::array<std::array<std::uint32_t, 256>, 4> partial{};
    for (std::size_t i = 0; i < height; ++i) {
        const Sample* row = samples + i * rowStride;
        std::size_t j = 0;
        for (; j + 4 <= width; j += 4) {
            ++partial[0][bins[row[j * columnStep]]];
            ++partial[1][bins[row[(j + 1) * columnStep]]];
            ++partial[2][bins[row[(j + 2) * columnStep]]];
            ++partial[3][bins[row[(j + 3) * columnStep]]];
        }
        for (; j < width; ++j) ++partial[0][bins[row[j * columnStep]]];
    }
    std::array<std::uint64_t, 256> histogram{};
    for (const auto& counts : partial)
        for (std::size_t b = 0; b < 256; ++b) histogram[b] += counts[b];

    // Low point: the first bin where the running total reaches 1 % of the pixels (rounded down).
    const std::uint64_t threshold = static_cast<std::uint64_t>(width) * height / 100;
    int low = 0;
    std::uint64_t running = 0;
    for (int b = 0; b < 256; ++b) {
        running += histogram[static_cast<std::size_t>(b)];
        if (running >= threshold) {
            low = b;
            break;
        }
    }
    int high = 255;
    while (high > 0 && histogram[static_cast<std::size_t>(high)] == 0) --high;

    Stretch stretch;  // black 0, white 1: no stretch
    if (low < high) {
        stretch.black = low / 255.0;
        stretch.white = std::max((high + 1) / 255.0, stretch.black + 0.001);
    }

    // Pass 2: every sampled pixel through the stretch.
    std::vector<std::uint8_t> outputs(valueCountOf<Sample>());
    fillOutputTable<Sample>(outputs, stretch);
    pixels.resize(width * height);
    std::uint8_t* out = pixels.data();
    const std::uint8_t* table = outputs.data();
    for (std::size_t i = 0; i < height; ++i) {
        const Sample* row = samples + i * rowStride;
        std::uint8_t* outRow = out + i * width;
        for (std::size_t j = 0; j < width; ++j) outRow[j] = table[row[j * columnStep]];
    }
}

}  // namespace

PreviewImage PreviewImageMaker::make(const Frame& frame, std::int64_t maxWidth) {
    const auto limit = static_cast<double>(std::max<std::int64_t>(maxWidth, 1));
    const double s = std::ceil(static_cast<double>(frame.width()) / limit);
    const std::int64_t step = s < 2.0 ? 1 : static_cast<std::int64_t>(s);

    PreviewImage preview;
    preview.width = frame.width() / step;
    preview.height = frame.height() / step;
    preview.scale = static_cast<double>(step);
    preview.frameSequence = frame.sequence();

    std::vector<std::uint8_t> pixels;
    if (preview.width > 0 && preview.height > 0) {
        if (frame.pixels().isEight())
            render(frame.pixels().eightBitSamples().data(), frame.width(), step, preview, pixels);
        else
            render(frame.pixels().sixteenBitSamples().data(), frame.width(), step, preview, pixels);
    }
    preview.pixels = PixelBuffer::eight(std::move(pixels));
    return preview;
}

}  // namespace tessarune
