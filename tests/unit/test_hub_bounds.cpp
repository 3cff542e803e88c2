// The bounds of the live hub's queues and meters: a frame that stands for the
// latest state replaces its waiting predecessor, a client's budget refills at
// its rate, and coalesced work runs once per interval on the latest state.
#include "core/async.hpp"
#include "hub/frame.hpp"
#include "hub/inbound_budget.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace ombrix;
using namespace ombrix::hub;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> packets(FrameQueue q) {
  std::vector<std::string> out;
  for (const auto& f : q.take()) out.emplace_back(f->packet());
  return out;
}

Frame list(const std::string& text) { return make_frame(text, Latest::event, "admin_clients_list"); }

}  // namespace

TEST(FrameQueue, ALatestFrameTakesTheWaitingOnesPlaceButNeverTheOneBeingWritten) {
  constexpr std::size_t kBytes = 1 << 20, kPackets = 64;
  FrameQueue q;
  q.push(list("list 1"), kBytes, kPackets);
  q.push(make_frame("tick"), kBytes, kPackets);
  q.push(list("list 2"), kBytes, kPackets);
  q.push(make_frame("other", Latest::event, "blindtest_state_changed"), kBytes, kPackets);
  q.push(list("list 3"), kBytes, kPackets);
  EXPECT_EQ(packets(q), (std::vector<std::string>{"list 3", "tick", "other"}));

  // the front is on its way out: the next one queues behind it
  FrameQueue writing;
  writing.push(list("list 1"), kBytes, kPackets);
  writing.push(list("list 2"), kBytes, kPackets, /*front_in_use=*/true);
  writing.push(list("list 3"), kBytes, kPackets, /*front_in_use=*/true);
  EXPECT_EQ(packets(writing), (std::vector<std::string>{"list 1", "list 3"}));

  // pongs: one waits at most, outside the bounds
  FrameQueue pongs;
  for (int i = 0; i < 1000; ++i) pongs.push_control(FrameData::framed("pong " + std::to_string(i), Latest::pong), false);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs.front()->websocket(), "pong 999");
}

TEST(FrameQueue, ReplacingKeepsTheByteCountTrue) {
  FrameQueue q;
  EXPECT_TRUE(q.push(list(std::string(100, 'a')), 150, 8));
  EXPECT_TRUE(q.push(list(std::string(120, 'b')), 150, 8));  // 120 + header, not 220
  EXPECT_FALSE(q.push(make_frame(std::string(40, 'c')), 150, 8));
}

TEST(TokenBucket, ABurstThenTheRateWithTheLastTakeOverdrawn) {
  const auto t0 = TokenBucket::Clock::now();
  TokenBucket b(100, 200, t0);  // 100 per second, 200 at once
  for (int i = 0; i < 200; ++i) b.take(1, t0);
  EXPECT_GT(b.wait(t0), 0ns);
  EXPECT_LE(b.wait(t0), 20ms);
  EXPECT_EQ(b.wait(t0 + 20ms), 0ns);  // two refilled

  TokenBucket bytes(1000, 1000, t0);
  bytes.take(5000, t0);  // a packet larger than what is left is taken whole
  EXPECT_GT(bytes.wait(t0 + 3900ms), 0ns);
  EXPECT_EQ(bytes.wait(t0 + 4100ms), 0ns);
  EXPECT_EQ(bytes.wait(t0 + 1h), 0ns);
  bytes.take(1000, t0 + 1h);  // refilled to the burst, not beyond
  EXPECT_GT(bytes.wait(t0 + 1h), 0ns);
}

TEST(Coalesced, RunsAtOnceThenOnceAtTheEndOfTheIntervalOnTheLatestState) {
  int state = 0;
  std::vector<int> seen;
  Coalesced work(50ms, [&] { seen.push_back(state); });

  work.request();  // not started: at once, every time
  work.request();
  EXPECT_EQ(seen, (std::vector<int>{0, 0}));
  seen.clear();

  boost::asio::io_context loop;
  work.start(loop);
  work.request();  // at once
  for (state = 1; state <= 10; ++state) work.request();
  state = 42;
  EXPECT_EQ(seen, (std::vector<int>{0}));
  loop.run();  // the interval ends: once more, on the state as it stands
  EXPECT_EQ(seen, (std::vector<int>{0, 42}));

  work.request();
  loop.restart();
  loop.run();
  EXPECT_EQ(seen.size(), 3u);
  work.request();  // within the interval of the last run: waits for its end
  work.stop();
  loop.restart();
  loop.run();
  work.request();  // stopped: dropped
  EXPECT_EQ(seen.size(), 3u);
}
