/*
 * Implements the out-of-line parts of the shared, immutable sample buffer: finding a bit depth by
 * its raw name, adopting arrays that are already shared, reporting the sample count, giving span
 * access, reading one sample with a bounds check, and comparing two buffers. Each method branches
 * on the variant's index, where 0 holds 8-bit samples and 1 holds 16-bit samples.
 */
#include "core/PixelBuffer.hpp"

#include <cassert>

namespace tessarune {

std::optional<BitDepth> bitDepthFromRaw(std::string_view raw) {
    for (auto d : allBitDepths)
        if (rawValue(d) == raw) return d;
    return std::nullopt;
}

PixelBuffer PixelBuffer::adoptEight(std::shared_ptr<const Eight> samples) {
    // A null pointer is replaced by an empty array, so every other method can dereference the
    // stored pointer without checking it.
    if (!samples) samples = std::make_shared<const Eight>();
    return PixelBuffer(std::move(samples));
}

PixelBuffer PixelBuffer::adoptSixteen(std::shared_ptr<const Sixteen> samples) {
    if (!samples) samples = std::make_shared<const Sixteen>();
    return PixelBuffer(std::move(samples));
}

std::size_t PixelBuffer::count() const {
    if (auto e = std::get_if<0>(&storage_)) return (*e)->size();
    // Index 1 is the only other alternative, so this get_if cannot return null here.
    return (*std::get_if<1>(&storage_))->size();
}

std::span<const std::uint8_t> PixelBuffer::eightBitSamples() const {
    if (auto e = std::get_if<0>(&storage_)) return {(*e)->data(), (*e)->size()};
    return {};
}

std::span<const std::uint16_t> PixelBuffer::sixteenBitSamples() const {
    if (auto s = std::get_if<1>(&storage_)) return {(*s)->data(), (*s)->size()};
    return {};
}

std::uint32_t PixelBuffer::rawSample(std::size_t index) const {
    // An index outside the buffer is a caller's bug; never read past the array, in any build.
    if (index >= count()) [[unlikely]] {
        assert(!"PixelBuffer: sample index out of range");
        __builtin_trap();
    }
    if (auto e = std::get_if<0>(&storage_)) return (**e)[index];
    return (**std::get_if<1>(&storage_))[index];
}

bool operator==(const PixelBuffer& a, const PixelBuffer& b) {
    if (a.storage_.index() != b.storage_.index()) return false;
    if (auto ea = std::get_if<0>(&a.storage_)) {
        auto eb = std::get_if<0>(&b.storage_);
        // Two buffers sharing one array are equal without a sample scan; otherwise the vectors are
        // compared element by element.
        return *ea == *eb || **ea == **eb;
    }
    auto sa = std::get_if<1>(&a.storage_);
    auto sb = std::get_if<1>(&b.storage_);
    return *sa == *sb || **sa == **sb;
}

}  // namespace tessarune
