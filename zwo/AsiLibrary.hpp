#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zwo/AsiSdk.hpp"

namespace tessarune {

// The camera library loaded at run time. Nothing of it is linked: the 15 functions are looked up
// by name after loading, with the argument types the driver passes (ids, counts, binning, image
// type, direction and wait as 32-bit integers; control values and buffer sizes as 64-bit ones).
class AsiLibrary {
public:
    // The names tried in order, the first one being the library's plain file name.
    static const std::vector<std::string>& defaultNames();

    // Loads the first of `names` that opens and exports all 15 functions. A library that lacks one
    // of them counts as absent. Nothing when none qualifies. A loaded library is never unloaded.
    static std::shared_ptr<AsiSdk> load(const std::vector<std::string>& names);

    // The library under its default names, loaded on the first call only (thread-safe); null when
    // it is not installed.
    static std::shared_ptr<AsiSdk> shared();
};

}  // namespace tessarune
