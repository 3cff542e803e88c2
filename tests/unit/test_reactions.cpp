// The guests' hearts: each device's and each connection's allowance, the
// counts per post, and display_reaction at most once per interval.
#include "services/reactions.hpp"

#include "core/async.hpp"
#include "recording_emitter.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace ombrix;
using services::ReactionService;

namespace {

struct Fixture {
  double now = 100.0;
  RecordingEmitter emitter;
  ReactionService reactions{emitter, [] { return std::vector<std::string>{"display", "organiser"}; },
                            [this] { return now; }};
};

int admitted(ReactionService& r, const std::string& device, const std::string& sid, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += r.admit(device, sid);
  return n;
}

}  // namespace

TEST(Reactions, EachDeviceAndConnectionHasItsOwnAllowance) {
  Fixture f;
  EXPECT_EQ(admitted(f.reactions, "phone-a", "s1", 20), 5);  // the burst, then nothing
  EXPECT_EQ(admitted(f.reactions, "phone-b", "s2", 2), 2);   // another device is not touched
  // a second tab of the same phone shares the phone's allowance
  EXPECT_EQ(admitted(f.reactions, "phone-a", "s3", 1), 0);
  // a connection that takes new device names keeps its own bound
  EXPECT_EQ(admitted(f.reactions, "forged-1", "s2", 1) + admitted(f.reactions, "forged-2", "s2", 1) +
                admitted(f.reactions, "forged-3", "s2", 1) + admitted(f.reactions, "forged-4", "s2", 1),
            3);
  f.now += 1.0;  // three a second come back
  EXPECT_EQ(admitted(f.reactions, "phone-a", "s1", 20), 3);
  f.now += 60.0;  // never more than the burst
  EXPECT_EQ(admitted(f.reactions, "phone-a", "s1", 20), 5);
}

TEST(Reactions, CountsGoOutAtOnceThenAtMostOncePerInterval) {
  Fixture f;
  IoContext loop;
  f.reactions.start(loop);
  f.reactions.count(7, 1.5);  // after a quiet interval: at once
  ASSERT_EQ(f.emitter.named("display_reaction").size(), 1u);
  EXPECT_EQ(f.emitter.events[0].target, "display,organiser");
  EXPECT_EQ(f.emitter.events[0].payload->dump(), R"({"reactions":[{"post_id":7,"count":1,"total":1}]})");

  f.now += 0.05;
  f.reactions.count(7, 1.5);
  f.reactions.count(9, 2.5);
  f.reactions.count(7, 1.5);
  EXPECT_EQ(f.emitter.named("display_reaction").size(), 1u);  // held until the interval ends
  f.now += 0.25;
  loop.run();
  ASSERT_EQ(f.emitter.named("display_reaction").size(), 2u);
  EXPECT_EQ(f.emitter.events[1].payload->dump(),
            R"({"reactions":[{"post_id":7,"count":2,"total":3},{"post_id":9,"count":1,"total":1}]})");

  // an id taken again by a later post starts from zero
  f.now += 1.0;
  f.reactions.count(7, 99.0);
  ASSERT_EQ(f.emitter.named("display_reaction").size(), 3u);
  EXPECT_EQ(f.emitter.events[2].payload->dump(), R"({"reactions":[{"post_id":7,"count":1,"total":1}]})");
  const auto totals = f.reactions.totals();
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0].post_id, 7);
  EXPECT_EQ(totals[0].post_timestamp, 99.0);
  EXPECT_EQ(totals[1].count, 1);

  f.reactions.stop();
  f.now += 1.0;
  f.reactions.count(9, 2.5);
  EXPECT_EQ(f.emitter.named("display_reaction").size(), 3u);  // nothing after stop
}

// Counts outlive their posts (a deleted post keeps its line), so a long
// evening's posts are bounded: past the cap, the oldest post is forgotten.
TEST(Reactions, CountsKeepABoundedNumberOfPosts) {
  Fixture f;
  const auto cap = static_cast<std::int64_t>(ReactionService::MAX_COUNTED_POSTS);
  for (std::int64_t id = 1; id <= cap + 5; ++id) f.reactions.count(id, static_cast<double>(id));
  f.reactions.count(cap + 5, static_cast<double>(cap + 5));  // a post already counted takes no room
  const auto totals = f.reactions.totals();
  ASSERT_EQ(totals.size(), ReactionService::MAX_COUNTED_POSTS);
  EXPECT_EQ(totals.front().post_id, 6);
  EXPECT_EQ(totals.back().post_id, cap + 5);
  EXPECT_EQ(totals.back().count, 2);
}
