// The guests' hearts: `post_reaction` {"post_id": n} from any connection.
// A reaction counts when the connection has registered its device, the
// device and the connection still have some of their allowance
// (services/reactions.hpp: 3 a second, 5 at once), reactions are switched on
// (`reactions_enabled`), the post is on the playlist (approved, or forced on
// screen) and the device is not banned; anything else is dropped without a
// reply. The allowance is checked first, so a flood costs no database work.
// A counted heart is answered to its sender alone (`reaction_counted`).
#pragma once

#include "core/async.hpp"
#include "hub/emitter.hpp"

#include <string>

namespace ombrix::db {
class Engine;
}
namespace ombrix::services {
class ReactionService;
}

namespace ombrix::hub {

class ClientRegistry;

struct ReactionsContext {
  db::Engine& engine;                   // the post, the setting and the ban
  const ClientRegistry& clients;        // each connection's device
  services::ReactionService& reactions;  // allowances and counts
  Emitter& emitter;                      // the sender told that its heart counted
};

Task<void> post_reaction(ReactionsContext c, const std::string& sid, const Json* payload);

}  // namespace ombrix::hub
