// A session table holding the given records, for the tests of the routes that read the table.
#pragma once
#include <vector>

#include "relay/core/state.hpp"

inline velmora::relay::SessionMap table_of(const std::vector<velmora::relay::RelaySession>& sessions) {
  velmora::relay::SessionMap map;
  for (const auto& s : sessions) map.emplace(s.session_id, s);
  return map;
}
