#pragma once

namespace tessarune {

// False for every type: `static_assert(unhandled<C>)` in the last branch of a visit stops the
// build when a case has no branch.
template <class>
inline constexpr bool unhandled = false;

}  // namespace tessarune
