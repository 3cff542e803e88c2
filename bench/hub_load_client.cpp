// Load client of the broadcast benchmark: opens N WebSocket connections from
// several processes and measures, for every message carrying a server_ts
// (Unix seconds), the delay between that send time and the receipt, on the
// same machine's real-time clock.
//
//     hub_load_client PORT N PROCS MODE WARMUP_S DURATION_S [SAMPLES [SPREAD [RATE]]]
//
// SAMPLES: a file that receives every sample as "<server_ts> <receipt>" (Unix
// seconds), whatever the window; "-" for none. SPREAD 1: connection i comes
// from its own loopback address, 127.1.(i / 250).(i % 250 + 1), as so many
// phones would. RATE: connections started per second in all (0: as fast as
// 128 at a time per process allow). DURATION_S below 0: the window lasts
// until the standard input ends.
// MODE "sio": Socket.IO over Engine.IO's WebSocket transport at
// /socket.io/?EIO=4&transport=websocket (CONNECT, answers pings);
// MODE "raw": plain WebSocket at "/", every message is the record itself.
//
// Prints "CONNECTED <ok> <failed>" once every connection is up, then
// "MEASURE_START <t>" after the warm-up and "MEASURE_END <t>" after the
// measured window, then "RESULT <json>" with the figures of the ticks sent
// within the window.

#include "load_processes.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using load::read_line;
using load::realtime;
using load::write_all;

struct Sample {
  double tick;
  float delay_ms;
};

struct Child {
  asio::io_context io{1};
  std::string mode;
  unsigned short port = 0;
  bool spread = false;
  int first_index = 0;  // of this process's connections among all
  int started = 0;
  double rate = 0;  // connections per second for this process
  std::unique_ptr<asio::steady_timer> pace;
  int pending_connects = 0;
  int ok = 0;
  int failed = 0;
  int disconnects = 0;
  bool reported = false;
  int res_fd = -1;
  std::vector<Sample> samples;
  int to_start = 0;
  int in_flight = 0;

  void report_if_done();
  void start_more();
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Child& c, int index) : child_(c), index_(index), ws_(c.io) {}

  void start() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), child_.port);
    if (child_.spread) {
      auto& socket = beast::get_lowest_layer(ws_);
      beast::error_code ec;
      socket.open(tcp::v4(), ec);
      const std::string source =
          "127.1." + std::to_string(index_ / 250) + "." + std::to_string(index_ % 250 + 1);
      if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
      if (ec) return fail();
    }
    beast::get_lowest_layer(ws_).async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail();
      beast::get_lowest_layer(self->ws_).set_option(tcp::no_delay(true));
      const char* target = self->child_.mode == "sio" ? "/socket.io/?EIO=4&transport=websocket" : "/";
      self->ws_.async_handshake("127.0.0.1", target, [self](beast::error_code ec2) {
        if (ec2) return self->fail();
        if (self->child_.mode != "sio") self->ready();
        self->read();
      });
    });
  }

 private:
  void fail() {
    if (!up_) {
      ++child_.failed;
      --child_.in_flight;
      child_.start_more();
      child_.report_if_done();
    } else {
      ++child_.disconnects;
    }
  }

  void ready() {
    up_ = true;
    ++child_.ok;
    --child_.in_flight;
    child_.start_more();
    child_.report_if_done();
  }

  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      double now = realtime();
      if (ec) return self->fail();
      std::string_view msg(static_cast<const char*>(self->in_.data().data()), self->in_.size());
      self->on_message(msg, now);
      self->in_.consume(self->in_.size());
      self->read();
    });
  }

  void on_message(std::string_view msg, double now) {
    if (child_.mode == "sio") {
      if (msg == "2") return send("3");
      if (!msg.empty() && msg[0] == '0') return send("40");
      if (msg.substr(0, 2) == "40") {
        if (!up_) ready();
        return;
      }
      if (msg.substr(0, 2) != "42") return;
    }
    static constexpr std::string_view key = "\"server_ts\":";
    auto at = msg.find(key);
    if (at == std::string_view::npos) return;
    std::string number(msg.substr(at + key.size(), 32));
    double ts = std::strtod(number.c_str(), nullptr);
    child_.samples.push_back({ts, static_cast<float>((now - ts) * 1000.0)});
  }

  void send(std::string text) {
    out_.push_back(std::move(text));
    if (out_.size() == 1) write();
  }

  void write() {
    ws_.async_write(asio::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->out_.erase(self->out_.begin());
      if (!self->out_.empty()) self->write();
    });
  }

  Child& child_;
  int index_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer in_;
  std::vector<std::string> out_;
  bool up_ = false;
};

void Child::start_more() {
  if (rate > 0) {
    // one at a time, on the pace of the rate
    if (pace || to_start == 0) return;
    pace = std::make_unique<asio::steady_timer>(io, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(1.0 / rate)));
    pace->async_wait([this](beast::error_code) {
      pace.reset();
      if (to_start == 0) return;
      --to_start;
      ++in_flight;
      std::make_shared<Conn>(*this, first_index + started++)->start();
      start_more();
    });
    return;
  }
  while (to_start > 0 && in_flight < 128) {
    --to_start;
    ++in_flight;
    std::make_shared<Conn>(*this, first_index + started++)->start();
  }
}

void Child::report_if_done() {
  if (reported || ok + failed < pending_connects) return;
  reported = true;
  write_all(res_fd, "C " + std::to_string(ok) + " " + std::to_string(failed) + "\n");
}

int run_child(unsigned short port, int n, const std::string& mode, int ctl_fd, int res_fd, bool spread,
              int first_index, double rate) {
  Child c;
  c.port = port;
  c.mode = mode;
  c.spread = spread;
  c.first_index = first_index;
  c.rate = rate;
  c.pending_connects = n;
  c.to_start = n;
  c.res_fd = res_fd;
  c.samples.reserve(static_cast<std::size_t>(n) * 64);
  c.start_more();
  if (n == 0) c.report_if_done();

  // One byte on the control pipe ends the run.
  asio::posix::stream_descriptor ctl(c.io, ctl_fd);
  char byte;
  ctl.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code, std::size_t) { c.io.stop(); });
  c.io.run();

  std::string out;
  out.reserve(c.samples.size() * 32);
  char line[64];
  for (const auto& s : c.samples) {
    std::snprintf(line, sizeof line, "S %.6f %.3f\n", s.tick, static_cast<double>(s.delay_ms));
    out += line;
  }
  out += "D " + std::to_string(c.disconnects) + "\nE\n";
  write_all(res_fd, out);
  std::_Exit(0);
}

double percentile(std::vector<float>& v, double q) {
  if (v.empty()) return NAN;
  std::size_t k = static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size()) - 1, std::floor(q * static_cast<double>(v.size()))));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s PORT N PROCS MODE WARMUP_S DURATION_S [SAMPLES [SPREAD [RATE]]]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int n = std::atoi(argv[2]);
  const int procs = std::max(1, std::atoi(argv[3]));
  const std::string mode = argv[4];
  const double warmup = std::atof(argv[5]);
  const double duration = std::atof(argv[6]);
  const std::string samples_path = argc > 7 ? argv[7] : "-";
  const bool spread = argc > 8 && std::atoi(argv[8]) != 0;
  const double rate = argc > 9 ? std::atof(argv[9]) : 0.0;

  load::Children children;
  auto child = [&](int i, int ctl_fd, int res_fd) {
    const int first_index = i * (n / procs) + std::min(i, n % procs);
    return run_child(port, n / procs + (i < n % procs ? 1 : 0), mode, ctl_fd, res_fd, spread, first_index,
                     rate / procs);
  };
  if (!load::fork_children(procs, child, children) || !children.await_connected()) return 1;
  const int ok = children.ok, failed = children.failed;
  std::string line;

  usleep(static_cast<useconds_t>(warmup * 1e6));
  const double start = realtime();
  std::printf("MEASURE_START %.6f\n", start);
  std::fflush(stdout);
  if (duration < 0) {  // until the standard input ends
    char ignored[256];
    while (::read(0, ignored, sizeof ignored) > 0) {
    }
  } else {
    usleep(static_cast<useconds_t>(duration * 1e6));
  }
  const double end = realtime();
  std::printf("MEASURE_END %.6f\n", end);
  std::fflush(stdout);
  usleep(300 * 1000);  // the last tick of the window reaches everyone
  children.send_all("x");

  std::map<double, std::pair<int, float>> ticks;  // send time -> receipts, largest delay
  std::vector<float> delays;
  int disconnects = 0;
  FILE* samples = samples_path == "-" ? nullptr : std::fopen(samples_path.c_str(), "w");
  for (int i = 0; i < procs; ++i) {
    while (read_line(children.res[static_cast<std::size_t>(i)], line)) {
      if (line[0] == 'S') {
        double t = 0;
        float d = 0;
        std::sscanf(line.c_str(), "S %lf %f", &t, &d);
        if (samples) std::fprintf(samples, "%.6f %.6f\n", t, t + static_cast<double>(d) / 1000.0);
        if (t < start || t > end) continue;
        auto& tk = ticks[t];
        ++tk.first;
        tk.second = std::max(tk.second, d);
        delays.push_back(d);
      } else if (line[0] == 'D') {
        disconnects += std::atoi(line.c_str() + 2);
      } else if (line[0] == 'E') {
        break;
      }
    }
  }
  children.wait_all();
  if (samples) std::fclose(samples);

  std::vector<float> last;
  long long delivered = 0;
  int min_receipts = ticks.empty() ? 0 : ok;
  for (const auto& [t, v] : ticks) {
    last.push_back(v.second);
    delivered += v.first;
    min_receipts = std::min(min_receipts, v.first);
  }
  double last_median = percentile(last, 0.5);
  double last_worst = last.empty() ? NAN : *std::max_element(last.begin(), last.end());
  double p50 = percentile(delays, 0.5);
  double p99 = percentile(delays, 0.99);
  std::printf(
      "RESULT {\"connected\":%d,\"failed\":%d,\"disconnects\":%d,\"ticks\":%zu,\"delivered\":%lld,"
      "\"expected\":%lld,\"min_receipts\":%d,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"last_ms\":%.3f,\"last_worst_ms\":%.3f}\n",
      ok, failed, disconnects, ticks.size(), delivered, static_cast<long long>(ticks.size()) * ok, min_receipts, p50,
      p99, last_median, last_worst);
  return 0;
}
