// The WHEP routes: POST an offer, list sessions, re-target a viewer, delete a session.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string_view>

#include "platform/http.hpp"
#include "whep/state.hpp"

namespace velmora::whep {

// Routes relative to the mount point: POST "/", GET "/sessions", PATCH and DELETE "/:id". Open to every
// client.
platform::http::Router whep_router(std::shared_ptr<WhepState> state);

// Forwarders run on `executor`.
platform::http::Response handle_whep_offer(WhepState& state, boost::asio::any_io_executor executor,
                                           std::string_view offer);
platform::http::Response list_whep_sessions(WhepState& state);
platform::http::Response update_whep_viewer(WhepState& state, std::string_view id, std::string_view offer);
platform::http::Response close_whep_session(WhepState& state, std::string_view id);

}  // namespace velmora::whep
