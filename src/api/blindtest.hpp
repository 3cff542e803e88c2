// The blind test over REST. Player side (no login): the approved teams, a
// team proposal, player registration (which issues the player's buzzer
// credential), the stored game state and the scores. Organiser side, under
// /admin (the organiser's guard answers 401 to everyone else first): start,
// stop and resume the game, open and close registration, show or hide the
// scores, judge the pending buzz, list the teams, approve or delete one.
// Each endpoint is a thin layer over the game service. The public answers
// never carry a player's session id (the registrant's own excepted); what one
// address may register or propose is bounded by the service's quotas (429).
#pragma once

#include "db/database.hpp"
#include "http/router.hpp"
#include "hub/emitter.hpp"

#include <vector>

namespace ombrix::services {
class BlindtestService;
}

namespace ombrix::api {

struct BlindtestEndpoints {
  services::BlindtestService& game;
  db::Engine& engine;
  hub::Emitter& emitter;
};

std::vector<http::Route> blindtest_routes(const BlindtestEndpoints& deps);

}  // namespace ombrix::api
