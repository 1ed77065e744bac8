#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>

#include "platform/http.hpp"
#include "relay/core/state.hpp"
#include "whep/state.hpp"

namespace velmora::relay {

// The complete route table, every route bound to the one shared state; the WHEP routes under "/whep" get
// only their own state. HLS files are read on `file_reads`.
platform::http::Router build_router(std::shared_ptr<AppState> state, boost::asio::any_io_executor file_reads,
                                    std::size_t whep_max_sessions = whep::kDefaultMaxSessions);

}  // namespace velmora::relay
