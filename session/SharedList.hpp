#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace tessarune {

// A list whose elements are never changed once made, shared by its copies: copying a snapshot
// copies a pointer, not its 600 error samples. Every change makes a new element array (copy on
// write), so a copy held on another thread never sees it change; nothing here needs a lock.
// Compares by its elements, like the vector it stands for (copies that share their elements
// compare at once).
template <class T>
class SharedList {
public:
    using value_type = T;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = const_iterator;  // read only
    using const_reverse_iterator = typename std::vector<T>::const_reverse_iterator;
    using size_type = std::size_t;

    SharedList() = default;
    SharedList(std::vector<T> items)  // NOLINT: a vector converts
        : items_(items.empty() ? nullptr : std::make_shared<const std::vector<T>>(std::move(items))) {}
    SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

    const std::vector<T>& items() const { return items_ ? *items_ : none(); }
    operator const std::vector<T>&() const { return items(); }  // NOLINT: reads as the vector

    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const T& operator[](std::size_t i) const { return items()[i]; }
    const T& at(std::size_t i) const { return items().at(i); }
    const T& front() const { return items().front(); }
    const T& back() const { return items().back(); }
    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }
    const_iterator cbegin() const { return items().begin(); }
    const_iterator cend() const { return items().end(); }
    const_reverse_iterator rbegin() const { return items().rbegin(); }
    const_reverse_iterator rend() const { return items().rend(); }

    // True when both share one element array (then they are equal without a look at the elements).
    bool sharesWith(const SharedList& other) const { return items_ == other.items_; }

    // A new array with `item` appended, of which only the newest `limit` entries are kept.
    void push_back(T item, std::size_t limit = static_cast<std::size_t>(-1)) {
        if (limit == 0) {
            clear();
            return;
        }
        const std::vector<T>& old = items();
        const std::size_t kept = std::min(old.size(), limit - 1);
        std::vector<T> next;
        next.reserve(kept + 1);
        next.insert(next.end(), old.end() - static_cast<std::ptrdiff_t>(kept), old.end());
        next.push_back(std::move(item));
        items_ = std::make_shared<const std::vector<T>>(std::move(next));
    }
    void clear() { items_.reset(); }

    bool operator==(const SharedList& other) const { return items_ == other.items_ || items() == other.items(); }
    bool operator==(const std::vector<T>& other) const { return items() == other; }

private:
    static const std::vector<T>& none() {
        static const std::vector<T> none;
        return none;
    }

    std::shared_ptr<const std::vector<T>> items_;  // null while empty
};

}  // namespace tessarune
