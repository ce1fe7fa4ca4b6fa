#include "core/FocusTracker.hpp"

#include <algorithm>
#include <iterator>

namespace tessarune {

void FocusTracker::record(std::optional<double> edgeWidth, MonotonicTime time) {
    if (edgeWidth) {
        window_.push_back(*edgeWidth);
        if (window_.size() > windowSize) window_.erase(window_.begin(), window_.end() - windowSize);
        current_ = trimmedMean();
        // An equal value keeps the earlier best: the time shows when sharpness was first reached.
        if (!best_ || *current_ < best_->value) best_ = FocusBest{*current_, time};
    } else {
        current_.reset();
    }
    history_.push_back(FocusSample{time, current_});

    double cutoff = (time + (-historyLength)).seconds;
    auto firstKept = std::find_if(history_.begin(), history_.end(),
                                  [cutoff](const FocusSample& s) { return s.time.seconds >= cutoff; });
    history_.erase(history_.begin(), firstKept);
}

std::optional<double> FocusTracker::percentFromBest() const {
    if (!current_ || !best_ || !(best_->value > 0)) return std::nullopt;
    return (*current_ - best_->value) / best_->value * 100.0;
}

bool FocusTracker::isNearBest() const {
    auto percent = percentFromBest();
    return percent && *percent <= nearBestFraction * 100.0 + 1e-9;
}

double FocusTracker::trimmedMean() const {
    if (window_.empty()) return 0.0;
    // Insertion sort: at most seven values, and unlike std::sort it stays in bounds even if a
    // caller ever hands in a NaN width.
    std::vector<double> sorted = window_;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        double v = sorted[i];
        std::size_t j = i;
        for (; j > 0 && v < sorted[j - 1]; --j) sorted[j] = sorted[j - 1];
        sorted[j] = v;
    }
    auto first = sorted.begin();
    auto last = sorted.end();
    if (sorted.size() >= 3) {
        ++first;
        --last;
    }
    double sum = 0.0;
    for (auto it = first; it != last; ++it) sum += *it;
    return sum / static_cast<double>(std::distance(first, last));
}

}  // namespace tessarune
