#pragma once

#include <cstddef>
#include <vector>

namespace tessarune {

// Keeps the newest `limit` entries (the last ones) of `list`.
template <class T>
void trimToNewest(std::vector<T>& list, std::size_t limit) {
    if (list.size() > limit) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(limit));
}

}  // namespace tessarune
