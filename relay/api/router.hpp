#pragma once
#include <cstddef>
#include <memory>

#include "platform/http.hpp"
#include "relay/core/state.hpp"
#include "whep/state.hpp"

namespace velmora::relay {

// The complete route table, every route bound to the one shared state; the WHEP routes under "/whep" get
// only their own state.
platform::http::Router build_router(std::shared_ptr<AppState> state,
                                    std::size_t whep_max_sessions = whep::kDefaultMaxSessions);

}  // namespace velmora::relay
