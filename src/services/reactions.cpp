/*
 * Counts hearts per post and groups them into display_reaction events. The count method adds each
 * heart to the post's running total and to the batch not yet sent, then sends the batch at once or
 * leaves it to one timer at the end of the interval. Sending empties the batch and keeps the
 * totals. The admit method is separate and touches the token buckets alone, so the caller must ask
 * it before counting.
 */
#include "services/reactions.hpp"

#include "core/logging.hpp"
#include "hub/events.hpp"
#include "services/token_buckets.hpp"

#include <algorithm>

namespace ombrix::services {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

struct ReactionService::State {
  hub::Emitter& emitter;
  Recipients recipients;
  Clock clock;
  IoContext* loop = nullptr;
  bool stopped = false;

  // Both buckets are built from clock, which must stay declared above them: members are
  // initialised in declaration order.
  TokenBuckets devices{{BURST, RATE, MAX_ALLOWANCES}, clock};
  TokenBuckets connections{{BURST, RATE, MAX_ALLOWANCES}, clock};
  struct Counted {
    double post_timestamp = 0.0;
    std::int64_t total = 0;
  };
  // Ordered by id, so that begin() is the lowest one, the first to be forgotten.
  std::map<std::int64_t, Counted> counts;
  std::map<std::int64_t, std::int64_t> since_last;  // post id -> reactions not yet sent
  // So far in the past that the first reaction finds its interval long over.
  double last_sent = -1e300;
  bool scheduled = false;

  State(hub::Emitter& e, Recipients r, Clock c) : emitter(e), recipients(std::move(r)), clock(std::move(c)) {}

  double now() const { return clock ? clock() : steady_seconds(); }

  void send() {
    // Cleared before the early return, or a timer that found nothing to send would block every
    // later one.
    scheduled = false;
    if (stopped || since_last.empty()) return;
    hub::Json list = hub::Json::array();
    for (const auto& [id, n] : since_last) {
      hub::Json entry = hub::Json::object();
      entry["post_id"] = id;
      entry["count"] = n;
      auto it = counts.find(id);
      // The post may have been forgotten from counts since its heart was taken; the batch's own
      // number then stands in for the total.
      entry["total"] = it == counts.end() ? n : it->second.total;
      list.push_back(std::move(entry));
    }
    // Emptied and timed before the event goes out, so a failure there does not send the same
    // hearts twice.
    since_last.clear();
    last_sent = now();
    hub::Json record = hub::Json::object();
    record["reactions"] = std::move(list);
    events::display_reaction(emitter, recipients ? recipients() : std::vector<std::string>{}, record);
  }
};

ReactionService::ReactionService(hub::Emitter& emitter, Recipients recipients, Clock clock)
    : state_(std::make_shared<State>(emitter, std::move(recipients), std::move(clock))) {}

ReactionService::~ReactionService() { stop(); }

void ReactionService::start(IoContext& loop) {
  state_->loop = &loop;
  state_->stopped = false;
}

// A pending timer is not cancelled: it still fires, and send returns on this flag before it uses
// the emitter.
void ReactionService::stop() { state_->stopped = true; }

bool ReactionService::admit(const std::string& device_id, const std::string& sid) {
  // The connection's first: a connection that is spent takes nothing from
  // its device (one that is not may lose a token to a spent device, which
  // bounds it anyway).
  State& s = *state_;
  return s.connections.spend(sid) && s.devices.spend(device_id);
}

std::int64_t ReactionService::count(std::int64_t post_id, double post_timestamp) {
  State& s = *state_;
  if (s.stopped) return 0;
  // Room is made before the insertion, so the new post is not the one dropped even if its id is
  // the lowest.
  if (s.counts.size() >= MAX_COUNTED_POSTS && !s.counts.count(post_id)) s.counts.erase(s.counts.begin());
  State::Counted& c = s.counts[post_id];
  if (c.post_timestamp != post_timestamp) c = State::Counted{post_timestamp, 0};  // another post under that id
  const std::int64_t total = ++c.total;
  ++s.since_last[post_id];
  if (s.scheduled) return total;
  // With a batch sent at 10.00 s, a heart at 10.10 waits 0.15 s and leaves with those that come
  // until 10.25; one at 10.30 gets -0.05 and is sent at once.
  const double wait = std::chrono::duration<double>(INTERVAL).count() - (s.now() - s.last_sent);
  if (wait <= 0 || !s.loop) {
    s.send();
    return total;
  }
  s.scheduled = true;
  // The timer holds the state itself, not the service, which may be destroyed while it sleeps.
  std::shared_ptr<State> keep = state_;
  spawn_detached(
      *s.loop,
      [keep, wait]() -> Task<void> {
        co_await sleep_for(std::chrono::duration<double>(wait));
        keep->send();
      },
      [](std::exception_ptr e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          log_error(std::string("Erreur envoi des réactions: ") + x.what());
        } catch (...) {
        }
      });
  return total;
}

std::vector<ReactionService::Total> ReactionService::totals() const {
  std::vector<Total> out;
  out.reserve(state_->counts.size());
  for (const auto& [id, c] : state_->counts) out.push_back(Total{id, c.post_timestamp, c.total});
  return out;
}

}  // namespace ombrix::services
