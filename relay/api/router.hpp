#pragma once
#include <memory>

#include "platform/http.hpp"
#include "relay/core/state.hpp"

namespace velmora::relay {

// The complete route table, every route bound to the one shared state.
platform::http::Router build_router(std::shared_ptr<AppState> state);

}  // namespace velmora::relay
