/*
 * Builds the relay's HTTP route table. Each handler lambda copies the shared AppState pointer, so
 * the state stays alive as long as the router does. The HLS segment route captures only the
 * executor used for file reads. The WHEP routes are mounted under /whep with their own state,
 * sized by whep_max_sessions. add_session_routes adds the whole /sessions family, apart from the
 * events stream, which is registered here.
 */
#include "relay/api/router.hpp"

#include "relay/api/event_stream.hpp"
#include "relay/api/hls_route.hpp"
#include "relay/api/metrics_route.hpp"
#include "relay/api/session_routes.hpp"
#include "relay/api/status_routes.hpp"
#include "whep/routes.hpp"

namespace velmora::relay {

using platform::http::Router;
using platform::http::Verb;

platform::http::Router build_router(std::shared_ptr<AppState> state, boost::asio::any_io_executor file_reads,
                                    std::size_t whep_max_sessions) {
  // Nothing in the relay publishes media to the viewers yet, so the producer's handle is dropped.
  auto whep_state = whep::new_whep_state(whep_max_sessions).first;
  Router router;
  router.route("/health", Verb::get,
               [state](platform::http::RequestContext& context) { return get_health(state, context); });
  router.route("/stats", Verb::get,
               [state](platform::http::RequestContext& context) { return get_stats(state, context); });
  add_session_routes(router, state);
  router.route("/sessions/:id/events", Verb::get,
               [state](platform::http::RequestContext& context) { return session_events(state, context); });
  router.route("/analytics", Verb::get,
               [state](platform::http::RequestContext& context) { return get_analytics(state, context); });
  router.route("/metrics", Verb::get,
               [state](platform::http::RequestContext& context) { return get_metrics(state, context); });
  router.route("/live/:segment", Verb::get, [file_reads](platform::http::RequestContext& context) {
    // The segment name is passed on exactly as it was matched from the path.
    return get_live_segment(file_reads, context.params.at("segment"));
  });
  // whep_state is moved into the WHEP router here, so it must not be used after this line.
  router.mount("/whep", whep::whep_router(std::move(whep_state)));
  return router;
}

}  // namespace velmora::relay
