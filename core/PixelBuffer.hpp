#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace tessarune {

// Sample depth of a frame.
enum class BitDepth { eight, sixteen };

inline constexpr std::array<BitDepth, 2> allBitDepths{BitDepth::eight, BitDepth::sixteen};

// Raw values: the case names.
constexpr std::string_view rawValue(BitDepth d) { return d == BitDepth::eight ? "eight" : "sixteen"; }
std::optional<BitDepth> bitDepthFromRaw(std::string_view raw);

// The largest sample value: 255 or 65535. Brightness levels are samples divided by it.
constexpr double maxValue(BitDepth d) { return d == BitDepth::eight ? 255.0 : 65535.0; }

// The samples of one image, row by row from the top-left pixel: 8-bit or 16-bit.
//
// The sample array is immutable and shared: copying a buffer (or a frame holding it) copies a
// pointer, so the acquisition thread, detection, the recorder and the engine can hold the same
// pixels at once without copying or locking.
class PixelBuffer {
public:
    using Eight = std::vector<std::uint8_t>;
    using Sixteen = std::vector<std::uint16_t>;

    // An empty 8-bit buffer.
    PixelBuffer() : PixelBuffer(eight(Eight{})) {}

    static PixelBuffer eight(Eight samples) { return PixelBuffer(std::make_shared<const Eight>(std::move(samples))); }
    static PixelBuffer sixteen(Sixteen samples) {
        return PixelBuffer(std::make_shared<const Sixteen>(std::move(samples)));
    }
    // Adopts an already shared array (a null pointer counts as empty).
    static PixelBuffer adoptEight(std::shared_ptr<const Eight> samples);
    static PixelBuffer adoptSixteen(std::shared_ptr<const Sixteen> samples);

    BitDepth bitDepth() const { return storage_.index() == 0 ? BitDepth::eight : BitDepth::sixteen; }
    bool isEight() const { return storage_.index() == 0; }
    bool isSixteen() const { return storage_.index() == 1; }
    std::size_t count() const;

    // The samples of the matching case; an empty span for the other case.
    std::span<const std::uint8_t> eightBitSamples() const;
    std::span<const std::uint16_t> sixteenBitSamples() const;
    // The shared arrays themselves (null for the other case), for handing on without a copy.
    const std::shared_ptr<const Eight>* sharedEight() const { return std::get_if<0>(&storage_); }
    const std::shared_ptr<const Sixteen>* sharedSixteen() const { return std::get_if<1>(&storage_); }

    // The sample at a linear index as a raw integer value (0…255 or 0…65535). The index must be
    // below count(); anything else stops the program.
    std::uint32_t rawSample(std::size_t index) const;

    // Same case and equal samples.
    friend bool operator==(const PixelBuffer& a, const PixelBuffer& b);

private:
    explicit PixelBuffer(std::shared_ptr<const Eight> s) : storage_(std::in_place_index<0>, std::move(s)) {}
    explicit PixelBuffer(std::shared_ptr<const Sixteen> s) : storage_(std::in_place_index<1>, std::move(s)) {}

    std::variant<std::shared_ptr<const Eight>, std::shared_ptr<const Sixteen>> storage_;
};

}  // namespace tessarune
