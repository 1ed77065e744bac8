#include "relay/api/router.hpp"

namespace velmora::relay {

using platform::http::Router;
using platform::http::Verb;

platform::http::Router build_router(std::shared_ptr<AppState> state) {
  Router router;
  (void)state;
  return router;
}

}  // namespace velmora::relay
