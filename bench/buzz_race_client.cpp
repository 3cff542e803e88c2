// Load client of the buzz benchmark: N players, each on its own Socket.IO
// connection (WebSocket transport), spread over several processes. At each
// "GO" line on standard input every player sends its blindtest_buzz at one
// agreed instant, and the client measures, on the machine's real-time clock:
//   - reply: from the last buzz sent to the last blindtest_buzz_response
//     received;
//   - state: from the last buzz sent until every connection has the state
//     record of the claim (blindtest_state_changed with "paused":true).
// At each "WATCH" line it counts, on every connection, the scores records
// (blindtest_scores_update) that arrive until none has come for a quiet
// second and a half: how many each connection got, their bytes, the last
// arrival, and the connections the server closed meanwhile.
//
//     buzz_race_client PORT PROCS SESSION_IDS_FILE
//
// Prints "CONNECTED <ok> <failed>" once every connection is up, then one
// "ROUND <json>" line per GO and one "WATCHED <json>" line per WATCH, and
// exits at the end of its input.

#include "load_processes.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using load::realtime;
using load::write_all;

// Child and Player point at each other: Child owns its players through shared pointers, and each
// Player holds a plain reference back, so the Child must outlive them. Their handlers all run on
// the one thread inside io.run(), which is why the counters need no locks.
class Player;

// One process's share of the players, on one thread.
struct Child {
  asio::io_context io{1};
  unsigned short port = 0;
  std::vector<std::shared_ptr<Player>> players;
  // A started player stays in in_flight until connected() settles it as ok or failed.
  int ok = 0, failed = 0, in_flight = 0;
  std::size_t next = 0;
  int res_fd = -1;
  bool connect_reported = false;

  // the round being played
  double round_at = 0.0;
  double last_sent = 0.0;
  // Each counted reply also lands in exactly one of won, paused or other, so those three add up to
  // replies.
  std::size_t replies = 0, states = 0, won = 0, paused = 0, other = 0;
  double last_reply = 0.0, last_state = 0.0;
  bool round_open = false;
  std::unique_ptr<asio::steady_timer> round_timer;

  // the scores being watched
  bool watching = false;
  double watch_started = 0.0;
  double last_scores = 0.0;
  std::size_t closed = 0;
  std::unique_ptr<asio::steady_timer> watch_timer;

  void start_more();
  void connected(bool success);
  void begin_round(double at);
  void maybe_end_round();
  void begin_watch();
  void check_watch();
  void scores_arrived(double now) {
    last_scores = std::max(last_scores, now);
  }
};

class Player : public std::enable_shared_from_this<Player> {
 public:
  // The buzz frame is built once here. Later it also serves to recognise a finished buzz among the
  // writes.
  Player(Child& c, std::string session_id)
      : child_(c), ws_(c.io), buzz_("42[\"blindtest_buzz\",{\"session_id\":\"" + session_id + "\"}]") {}

  // TCP connect, WebSocket handshake, then the read loop. Success is not reported here: the player
  // counts as up once the server's "40" arrives in on_message().
  void start() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), child_.port);
    beast::get_lowest_layer(ws_).async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->child_.connected(false);
      beast::get_lowest_layer(self->ws_).set_option(tcp::no_delay(true));
      self->ws_.async_handshake("127.0.0.1", "/socket.io/?EIO=4&transport=websocket",
                                [self](beast::error_code ec2) {
                                  if (ec2) return self->child_.connected(false);
                                  self->read();
                                });
    });
  }

  // These two flags limit a player to one reply and one state record per round, so a repeated
  // record cannot stand in for a player still waiting.
  void new_round() {
    got_reply_ = false;
    got_state_ = false;
  }

  void buzz() { send(buzz_); }

  void new_watch() {
    scores_ = 0;
    scores_bytes_ = 0;
  }
  std::size_t scores() const { return scores_; }
  std::size_t scores_bytes() const { return scores_bytes_; }
  bool up() const { return up_ && !closed_; }

 private:
  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // The clock is read before the message is examined, so parsing time does not add to the
      // measured delay.
      const double now = realtime();
      if (ec) {
        // A loss counts when the connection had been up and a watch is running. Setting closed_
        // afterwards makes up() false, which takes the player out of the watch figures.
        if (self->up_ && !self->closed_ && self->child_.watching) ++self->child_.closed;
        self->closed_ = true;
        return;
      }
      // The view points into in_, so the message must be handled before consume() releases those
      // bytes.
      std::string_view msg(static_cast<const char*>(self->in_.data().data()), self->in_.size());
      self->on_message(msg, now);
      self->in_.consume(self->in_.size());
      self->read();
    });
  }

  // substr clamps to the message length, so a message shorter than the prefix compares unequal
  // instead of failing.
  static bool starts(std::string_view msg, std::string_view prefix) { return msg.substr(0, prefix.size()) == prefix; }

  void on_message(std::string_view msg, double now) {
    // Engine.IO's ping "2" must be answered with "3", or the server drops the connection as dead.
    // The open packet "0" is answered with "40", the Socket.IO connect request.
    if (msg == "2") return send("3");
    if (!msg.empty() && msg[0] == '0') return send("40");
    if (starts(msg, "40")) {
      // Without this guard a second "40" would lower in_flight and raise ok twice for one player.
      if (!up_) {
        up_ = true;
        child_.connected(true);
      }
      return;
    }
    // Scores are tested before the round check, so a watch counts them whether or not a round is
    // open.
    if (child_.watching && starts(msg, "42[\"blindtest_scores_update\"")) {
      ++scores_;
      scores_bytes_ += msg.size();
      child_.scores_arrived(now);
      return;
    }
    if (!child_.round_open) return;
    if (!got_state_ && starts(msg, "42[\"blindtest_state_changed\"") && msg.find("\"paused\":true") != msg.npos) {
      got_state_ = true;
      ++child_.states;
      child_.last_state = std::max(child_.last_state, now);
    } else if (!got_reply_ && (starts(msg, "42[\"blindtest_buzz_response\"") ||
                               starts(msg, "42[\"blindtest_require_registration\""))) {
      // A demand for registration counts as a reply too. The message text then decides which of
      // the three outcomes it falls under.
      got_reply_ = true;
      ++child_.replies;
      child_.last_reply = std::max(child_.last_reply, now);
      if (msg.find("Buzz valid") != msg.npos) ++child_.won;
      else if (msg.find("en pause") != msg.npos) ++child_.paused;
      else ++child_.other;
    } else {
      // Messages that changed no count skip the end-of-round test below.
      return;
    }
    child_.maybe_end_round();
  }

  // A WebSocket stream allows one outstanding async_write at a time. A queue length of 1 after the
  // push means nothing is being written, so the write starts here; otherwise the completion
  // handler picks the text up.
  void send(std::string text) {
    out_.push_back(std::move(text));
    if (out_.size() == 1) write();
  }

  void write() {
    ws_.async_write(asio::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Stamped when the write completes, not when it is queued. Comparing the text keeps pongs
      // and connect requests out of last_sent.
      if (self->out_.front() == self->buzz_) self->child_.last_sent = std::max(self->child_.last_sent, realtime());
      self->out_.erase(self->out_.begin());
      if (!self->out_.empty()) self->write();
    });
  }

  Child& child_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer in_;
  std::vector<std::string> out_;
  std::string buzz_;
  bool up_ = false;
  bool closed_ = false;
  bool got_reply_ = false;
  bool got_state_ = false;
  std::size_t scores_ = 0, scores_bytes_ = 0;
};

// At most 128 connection attempts run at once. With 300 players the first call starts 128, and
// each settled attempt then lets connected() start one more until next reaches 300.
void Child::start_more() {
  while (next < players.size() && in_flight < 128) {
    ++in_flight;
    players[next++]->start();
  }
}

void Child::connected(bool success) {
  // The slot is freed before start_more() runs, otherwise the limit would still look full and no
  // further player would start.
  --in_flight;
  (success ? ok : failed) += 1;
  start_more();
  if (!connect_reported && ok + failed == static_cast<int>(players.size())) {
    connect_reported = true;
    write_all(res_fd, "C " + std::to_string(ok) + " " + std::to_string(failed) + "\n");
  }
}

// Counters and player flags are cleared before round_open is set, since on_message() ignores
// replies and states while it is false.
void Child::begin_round(double at) {
  round_at = at;
  last_sent = last_reply = last_state = 0.0;
  replies = states = won = paused = other = 0;
  for (auto& p : players) p->new_round();
  round_open = true;
  // Wait on the steady clock for the agreed real-time instant.
  const double wait = std::max(0.0, at - realtime());
  // The timer is a member because it must outlive this function. If the instant has already
  // passed, the wait is zero and the buzzes go out at once.
  round_timer = std::make_unique<asio::steady_timer>(io, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                             std::chrono::duration<double>(wait)));
  round_timer->async_wait([this](beast::error_code) {
    for (auto& p : players) p->buzz();
  });
}

void Child::maybe_end_round() {
  if (!round_open || replies < players.size() || states < players.size()) return;
  // Cleared before reporting, so later messages cannot produce a second "R" line for the same
  // round.
  round_open = false;
  char line[256];
  // The field order must match the sscanf of the "R" line in main().
  std::snprintf(line, sizeof line, "R %.6f %.6f %.6f %zu %zu %zu %zu %zu\n", last_sent, last_reply, last_state, replies,
                states, won, paused, other);
  write_all(res_fd, line);
}

constexpr double kQuietSeconds = 1.5;
constexpr double kWatchLimitSeconds = 120.0;

void Child::begin_watch() {
  for (auto& p : players) p->new_watch();
  watching = true;
  watch_started = realtime();
  last_scores = 0.0;
  closed = 0;
  watch_timer = std::make_unique<asio::steady_timer>(io);
  // The "A" line goes out after the reset, so once the parent has read it, this process is already
  // counting.
  write_all(res_fd, "A\n");
  check_watch();
}

// Polled every 100 ms: the watch ends once every live connection has a
// record and none has come for the quiet time (or at the time limit).
void Child::check_watch() {
  const double now = realtime();
  bool all = true;
  for (auto& p : players)
    if (p->up() && p->scores() == 0) all = false;
  // last_scores stays 0 until a first record comes, so silence from the start does not count as
  // quiet. With a last record at 100.0, a poll at 101.4 goes on and one at 101.5 may end the
  // watch.
  const bool quiet = last_scores > 0.0 && now - last_scores >= kQuietSeconds;
  if ((all && quiet) || now - watch_started > kWatchLimitSeconds) {
    watching = false;
    std::size_t lo = SIZE_MAX, hi = 0, bytes = 0, live = 0;
    for (auto& p : players) {
      // Dropped connections are left out of the minimum, maximum and bytes; they show up in closed
      // instead.
      if (!p->up()) continue;
      ++live;
      lo = std::min(lo, p->scores());
      hi = std::max(hi, p->scores());
      bytes += p->scores_bytes();
    }
    if (live == 0) lo = 0;
    char line[256];
    std::snprintf(line, sizeof line, "W %.6f %zu %zu %zu %zu %zu\n", last_scores, live, lo, hi, bytes, closed);
    write_all(res_fd, line);
    return;
  }
  watch_timer->expires_after(std::chrono::milliseconds(100));
  watch_timer->async_wait([this](beast::error_code ec) {
    if (!ec) check_watch();
  });
}

int run_child(unsigned short port, std::vector<std::string> ids, int ctl_fd, int res_fd) {
  Child c;
  c.port = port;
  c.res_fd = res_fd;
  for (auto& id : ids) c.players.push_back(std::make_shared<Player>(c, std::move(id)));
  // With an empty share connected() would never run, so the line the parent waits for is written
  // here.
  if (c.players.empty()) write_all(res_fd, "C 0 0\n");
  c.start_more();

  // Control lines: "G <real time>" starts a round at that instant; end of
  // input ends the process.
  asio::posix::stream_descriptor ctl(c.io, ctl_fd);
  asio::streambuf buf;
  // The lambda calls itself through the std::function captured by reference, which stays valid
  // because io.run() below blocks in the same scope.
  std::function<void()> next_line = [&] {
    asio::async_read_until(ctl, buf, '\n', [&](beast::error_code ec, std::size_t) {
      if (ec) return c.io.stop();
      std::istream in(&buf);
      std::string word;
      double at = 0;
      in >> word >> at;
      // Drops the newline left after the number. Otherwise the next read would match that leftover
      // at once and yield an empty command.
      in.ignore(1);
      if (word == "G") c.begin_round(at);
      else if (word == "W") c.begin_watch();
      next_line();
    });
  };
  next_line();
  c.io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT PROCS SESSION_IDS_FILE\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int procs = std::max(1, std::atoi(argv[2]));
  std::vector<std::string> ids;
  {
    std::ifstream f(argv[3]);
    for (std::string line; std::getline(f, line);)
      if (!line.empty()) ids.push_back(line);
  }

  load::Children children;
  auto child = [&](int i, int ctl_fd, int res_fd) {
    std::vector<std::string> share;
    // Deals the ids out in turn: with 10 ids and 3 processes, process 0 takes 0, 3, 6 and 9,
    // process 1 takes 1, 4 and 7, process 2 takes 2, 5 and 8.
    for (std::size_t k = static_cast<std::size_t>(i); k < ids.size(); k += static_cast<std::size_t>(procs))
      share.push_back(ids[k]);
    return run_child(port, std::move(share), ctl_fd, res_fd);
  };
  if (!load::fork_children(procs, child, children) || !children.await_connected()) return 1;
  const int ok = children.ok;
  std::string line;

  for (std::string cmd; std::getline(std::cin, cmd);) {
    if (cmd == "WATCH") {
      children.send_all("W 0\n");
      // every process is watching before the caller acts
      for (FILE* res : children.res)
        if (!load::read_line(res, line) || line[0] != 'A') return 1;
      std::printf("WATCHING\n");
      std::fflush(stdout);
      double last = 0;
      std::size_t live = 0, lo = SIZE_MAX, hi = 0, bytes = 0, closed = 0;
      for (FILE* res : children.res) {
        if (!load::read_line(res, line) || line[0] != 'W') return 1;
        double l = 0;
        std::size_t n = 0, a = 0, b = 0, by = 0, cl = 0;
        std::sscanf(line.c_str(), "W %lf %zu %zu %zu %zu %zu", &l, &n, &a, &b, &by, &cl);
        last = std::max(last, l);
        live += n;
        // A process with no live connection reports a minimum of 0, which would wrongly pull the
        // overall minimum down, so it is skipped.
        if (n > 0) lo = std::min(lo, a);
        hi = std::max(hi, b);
        bytes += by;
        closed += cl;
      }
      if (live == 0) lo = 0;
      std::printf("WATCHED {\"last_at\":%.6f,\"live\":%zu,\"records_min\":%zu,\"records_max\":%zu,"
                  "\"bytes\":%zu,\"closed\":%zu}\n",
                  last, live, lo, hi, bytes, closed);
      std::fflush(stdout);
      continue;
    }
    if (cmd != "GO") continue;
    const double at = realtime() + 0.2;  // every process is waiting by then
    char go[64];
    std::snprintf(go, sizeof go, "G %.6f\n", at);
    children.send_all(go);
    double last_sent = 0, last_reply = 0, last_state = 0;
    std::size_t replies = 0, states = 0, won = 0, paused = 0, other = 0;
    for (FILE* res : children.res) {
      if (!load::read_line(res, line) || line[0] != 'R') return 1;
      double s = 0, rp = 0, st = 0;
      std::size_t a = 0, b = 0, w = 0, p = 0, o = 0;
      std::sscanf(line.c_str(), "R %lf %lf %lf %zu %zu %zu %zu %zu", &s, &rp, &st, &a, &b, &w, &p, &o);
      // Instants merge by maximum and counts by sum. Comparing instants across processes works
      // because they all read the same machine's real-time clock.
      last_sent = std::max(last_sent, s);
      last_reply = std::max(last_reply, rp);
      last_state = std::max(last_state, st);
      replies += a;
      states += b;
      won += w;
      paused += p;
      other += o;
    }
    // For at = 100.200, a last buzz at 100.203 and a last reply at 100.215, this gives a spread of
    // 3 ms and a reply time of 12 ms.
    std::printf(
        "ROUND {\"players\":%d,\"send_spread_ms\":%.3f,\"reply_ms\":%.3f,\"state_ms\":%.3f,\"replies\":%zu,"
        "\"states\":%zu,\"won\":%zu,\"paused\":%zu,\"other\":%zu}\n",
        ok, (last_sent - at) * 1000.0, (last_reply - last_sent) * 1000.0, (last_state - last_sent) * 1000.0, replies,
        states, won, paused, other);
    std::fflush(stdout);
  }
  // Closing the control descriptors gives the children end of input, which stops their loops. It
  // has to come before wait_all(), which would otherwise wait on processes still running.
  for (int fd : children.ctl) close(fd);
  children.wait_all();
  return 0;
}
