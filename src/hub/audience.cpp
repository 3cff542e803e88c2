/*
 * Groups sessions by the execution context of their home executor, then posts one task per group,
 * which sends the frame to that group's members in the order they were listed.
 */
#include "hub/audience.hpp"

#include "hub/engineio_session.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace ombrix::hub {

namespace asio = boost::asio;

AudiencePtr EngineServer::make_audience(const std::vector<SessionPtr>& sessions) {
  auto audience = std::make_shared<Audience>();
  std::vector<const asio::execution_context*> contexts;
  for (const auto& s : sessions) {
    const asio::execution_context* ctx = &asio::query(s->home(), asio::execution::context);
    auto it = std::find(contexts.begin(), contexts.end(), ctx);
    if (it == contexts.end()) {
      contexts.push_back(ctx);
      audience->groups.push_back({s->home(), {}});
      // The push_back may have reallocated the vector, so the iterator is taken anew.
      it = contexts.end() - 1;
    }
    audience->groups[static_cast<std::size_t>(it - contexts.begin())].members.push_back(s);
  }
  return audience;
}

void EngineServer::deliver(const AudiencePtr& audience, Frame frame) {
  for (std::size_t i = 0; i < audience->groups.size(); ++i) {
    // The captured pointer keeps the groups alive until the last posted task has run.
    asio::post(audience->groups[i].home, [audience, i, frame] {
      for (const auto& s : audience->groups[i].members) s->send(frame);
    });
  }
}

}  // namespace ombrix::hub
