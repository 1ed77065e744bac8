/*
 * Creates the WHEP state with an empty session map and a media channel of kMediaChannelCapacity
 * frames, returning a second channel handle for the producer.
 */
#include "whep/state.hpp"

namespace velmora::whep {

std::pair<std::shared_ptr<WhepState>, MediaChannel> new_whep_state(std::size_t max_sessions) {
  auto state = std::make_shared<WhepState>(
      WhepState{std::make_shared<SessionMap>(), MediaChannel(kMediaChannelCapacity), max_sessions});
  return {state, state->media_tx};
}

}  // namespace velmora::whep
