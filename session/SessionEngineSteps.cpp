// Minimal form of the intent step: it leaves the session as it is until its full form replaces it.

#include "session/SessionEngine.hpp"

namespace tessarune {

void SessionEngine::handleIntent(const UserIntent&, const Timestamp&, EngineEffects&) {}

}  // namespace tessarune
