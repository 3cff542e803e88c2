/*
 * Runs each session as a state machine on its home thread and posts what it reports to the event
 * loop. A session sends through a polling queue or a WebSocket; a probe runs beside the polling
 * queue until complete_upgrade() replaces one with the other. Incoming packets from receive() and
 * on_ws_message() meet in on_packet(), and closing a session ends in finish(), which takes effect
 * once. Readers over their bounds park a callback in hold_reading() until a message is finished,
 * the rate allows or the session closes.
 */
#include "hub/engineio_session.hpp"

#include "core/random.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

namespace ombrix::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
using engineio::PacketType;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr auto kCloseLinger = std::chrono::seconds(10);  // a closed polling session waits this long for its GET

const Frame& ping_frame() {
  static const Frame f = make_frame("2");
  return f;
}
const Frame& close_frame() {
  static const Frame f = make_frame("1");
  return f;
}
const Frame& probe_reply_frame() {
  static const Frame f = make_frame("3probe", Latest::probe_answer);
  return f;
}

}  // namespace

// ---------------------------------------------------------------- the table

SessionPtr SessionTable::create(const asio::any_io_executor& home, bool websocket) {
  // Check and insertion share one lock, so two handshakes cannot claim the same sid. A sid already
  // taken releases the lock and draws another.
  for (;;) {
    auto sid = random_token(15);
    std::lock_guard lock(mutex);
    if (sessions.count(sid)) continue;
    auto session = std::make_shared<EngineSession>(*this, sid, home, websocket);
    sessions.emplace(std::move(sid), session);
    return session;
  }
}

void SessionTable::report_open(SessionPtr s, Handshake h) {
  asio::post(loop, [this, s = std::move(s), h = std::move(h)]() mutable { listener.on_open(s, std::move(h)); });
}

void SessionTable::report_message(SessionPtr s, std::string data, bool binary) {
  // Building the Inbound counts the message as in flight before it is posted, so the reader's next
  // over_bounds() already sees it.
  Inbound message(s, std::move(data), binary);
  listener.decode(message);
  asio::post(loop, [this, s = std::move(s), message = std::move(message)]() mutable {
    listener.on_message(s, std::move(message));
  });
}

// ---------------------------------------------------------------- a message

Inbound::Inbound(SessionPtr session, std::string d, bool b)
    : data(std::move(d)), binary(b), session_(std::move(session)) {
  session_->inbound_begun();
}

Inbound::~Inbound() {
  if (session_) session_->inbound_done();
}

void SessionTable::report_close(SessionPtr s, std::string reason) {
  asio::post(loop, [this, s = std::move(s), reason = std::move(reason)] { listener.on_close(s, reason); });
}

// ---------------------------------------------------------------- a session

EngineSession::EngineSession(SessionTable& server, std::string sid, asio::any_io_executor home, bool websocket)
    : server_(server),
      sid_(std::move(sid)),
      home_(std::move(home)),
      ping_timer_(home_),
      packet_budget_(server.options.inbound_packets_per_second, server.options.inbound_packet_burst,
                     TokenBucket::Clock::now()),
      byte_budget_(server.options.inbound_bytes_per_second, server.options.inbound_byte_burst,
                   TokenBucket::Clock::now()) {
  if (!websocket) polling_ = std::make_shared<Polling>(home_);
}

void EngineSession::attach_websocket(std::shared_ptr<WsConn> conn) {
  ws_ = std::move(conn);
  ws_->send(make_frame(engineio::encode_open(open_data(false))));
  schedule_ping();
}

std::string EngineSession::start_polling() {
  schedule_ping();
  return engineio::encode_open(open_data(true));
}

// Only the first close counts; later calls return without changing the reason. Over polling the
// close packet needs a GET to carry it: a waiting GET is woken, a flushing close lingers for the
// next one, and an unflushed close with no GET waiting finishes at once.
void EngineSession::close(std::string_view reason, bool flush) {
  if (state_ != State::open) return;
  reason_ = reason;
  if (ws_) {
    if (flush) ws_->close_after_flush();
    else ws_->close_now();
    finish();
    return;
  }
  auto& p = *polling_;
  if (!flush) p.queue.clear();
  p.queue.push(close_frame(), server_.options.send_queue_bytes, server_.options.send_queue_packets);
  if (p.waiting) {
    // The GET resumes only after finish() has run. It still delivers the packet, because poll()
    // keeps its own pointer to the queue and does not test the state again.
    p.wake.cancel();  // the waiting GET takes the close packet
  } else if (flush) {
    state_ = State::closing;  // the next GET takes it, if it comes soon
    auto gen = ++timer_generation_;
    ping_timer_.expires_after(kCloseLinger);
    ping_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->timer_generation_) self->finish();
    });
    return;
  }
  finish();
}

void EngineSession::close_by_client() {
  if (state_ != State::open) return;
  reason_ = "transport close";
  if (ws_) {
    ws_->close_now();
  } else {
    polling_->queue.clear();
    if (polling_->waiting) polling_->wake.cancel();  // nothing queued: it answers a noop
  }
  finish();
}

asio::awaitable<Reply> EngineSession::poll() {
  auto self = shared_from_this();
  // A copy, because complete_upgrade() may move polling_ away while this coroutine is suspended.
  auto p = polling_;
  if (!p) co_return error_reply(ErrorCode::bad_request);  // the session has moved to WebSocket
  if (state_ == State::closed) co_return error_reply(ErrorCode::unknown_sid);
  if (p->waiting) {
    close("transport error", false);  // two GETs at once
    co_return error_reply(ErrorCode::bad_request);
  }
  if (p->queue.empty()) {
    if (p->upgrading) co_return text_reply("6");
    p->waiting = true;
    // With the defaults 25 s + 20 s = 45 s, the longest a session stays open without a pong once
    // schedule_ping() has run.
    p->wake.expires_after(server_.options.ping_interval + server_.options.ping_timeout);
    co_await p->wake.async_wait(as_tuple_awaitable);
    p->waiting = false;
    if (p->queue.empty()) co_return text_reply("6");  // a probe began, the session moved, or nothing came
  }
  std::string body = p->queue.join();
  p->queue.clear();
  if (state_ == State::closing) finish();
  co_return text_reply(std::move(body));
}

// Claims the session's single POST slot: nullopt means go ahead, a Reply is the refusal to send.
// receive() gives the slot back when it ends.
asio::awaitable<std::optional<Reply>> EngineSession::begin_receive() {
  auto self = shared_from_this();
  if (!polling_) co_return error_reply(ErrorCode::bad_request);
  if (state_ == State::closed) co_return error_reply(ErrorCode::unknown_sid);
  if (state_ == State::closing) co_return text_reply("ok");
  if (receiving_) {  // two POSTs at once
    close("transport error", false);
    co_return error_reply(ErrorCode::bad_request);
  }
  receiving_ = true;
  co_return std::nullopt;
}

asio::awaitable<Reply> EngineSession::receive(std::string body) {
  auto self = shared_from_this();
  struct Received {  // the POST ends with this, whatever way it leaves
    bool& receiving;
    ~Received() { receiving = false; }
  } received{receiving_};
  if (!polling_) co_return error_reply(ErrorCode::bad_request);
  if (state_ == State::closed) co_return error_reply(ErrorCode::unknown_sid);
  if (state_ == State::closing) co_return text_reply("ok");
  // The whole body is decoded before any packet is handled, so one bad piece keeps the others from
  // taking effect.
  auto packets = engineio::decode_payload(body);
  body = std::string();
  if (!packets) {
    close("parse error", false);
    co_return error_reply(ErrorCode::bad_request);
  }
  for (auto& packet : *packets) {
    // A wake does not prove there is room, so the bounds are tested again before the packet is
    // taken.
    while (state_ == State::open) {
      // one gate per wait: the reader's resume only ever cancels its own
      asio::steady_timer gate(home_, asio::steady_timer::time_point::max());
      if (!hold_reading([&gate] { gate.cancel(); })) break;
      co_await gate.async_wait(as_tuple_awaitable);
    }
    if (state_ != State::open) break;
    // The extra byte is the type digit: "4hello" has 5 bytes of data and is charged as 6.
    charge(packet.data.size() + 1);
    on_packet(std::move(packet));
  }
  Reply r = text_reply("ok");
  r.content_type = "text/html";
  co_return r;
}

bool EngineSession::begin_probe(std::shared_ptr<WsConn> conn) {
  if (!can_probe()) return false;
  probe_ = std::make_unique<Probe>(std::move(conn), home_);
  probe_->timer.expires_after(server_.options.upgrade_timeout);
  // The raw pointer serves only for comparison: this timeout must not cancel a later probe that
  // has taken its place.
  probe_->timer.async_wait([self = shared_from_this(), conn = probe_->conn.get()](beast::error_code ec) {
    if (!ec && self->probe_ && self->probe_->conn.get() == conn) self->cancel_probe();
  });
  return true;
}

void EngineSession::on_ws_message(WsConn* conn, std::string data, bool binary) {
  if (state_ != State::open) return;
  if (probe_ && conn == probe_->conn.get()) {
    on_probe_message(data, binary);
    return;
  }
  if (conn != ws_.get()) return;
  if (binary) {
    on_packet(engineio::Packet{PacketType::message, std::move(data), true});
    return;
  }
  auto packet = engineio::decode_packet(data);
  if (!packet) {
    close("parse error", false);
    return;
  }
  on_packet(std::move(*packet));
}

void EngineSession::on_ws_closed(WsConn* conn) {
  if (probe_ && conn == probe_->conn.get()) cancel_probe();
  else if (conn == ws_.get()) close("transport close", false);
}

engineio::OpenData EngineSession::open_data(bool polling) const {
  const auto& o = server_.options;
  return {sid_, polling, o.ping_interval.count(), o.ping_timeout.count(), static_cast<std::int64_t>(o.max_payload)};
}

void EngineSession::on_packet(engineio::Packet packet) {
  switch (packet.type) {
    case PacketType::message:
      server_.report_message(shared_from_this(), std::move(packet.data), packet.binary);
      break;
    case PacketType::pong:
      if (awaiting_pong_) {
        awaiting_pong_ = false;
        schedule_ping();
      }
      break;
    case PacketType::close:
      close_by_client();
      break;
    case PacketType::ping:  // the server pings, never the client
      close("transport error", false);
      break;
    case PacketType::open:
    case PacketType::upgrade:
    case PacketType::noop:
      break;
  }
}

// The client upgrades in two steps, "2probe" then "5". The first sets upgrading, after which a GET
// on an empty queue returns a noop instead of waiting. Anything else, or "5" before "2probe",
// drops the probe and leaves the session on polling.
void EngineSession::on_probe_message(const std::string& data, bool binary) {
  if (!binary && data == "2probe") {
    probe_->conn->send(probe_reply_frame());  // one answer waits at most
    polling_->upgrading = true;
    if (polling_->waiting) polling_->wake.cancel();  // it answers a noop
  } else if (!binary && data == "5" && polling_->upgrading) {
    complete_upgrade();
  } else {
    cancel_probe();
  }
}

void EngineSession::complete_upgrade() {
  // The socket becomes the transport and the frames left over from polling are sent on it before
  // this method returns, so they go ahead of anything sent later from the home thread.
  ws_ = std::move(probe_->conn);
  probe_.reset();
  auto polling = std::move(polling_);
  for (const auto& frame : polling->queue.take()) ws_->send(frame);
  if (polling->waiting) polling->wake.cancel();
}

void EngineSession::cancel_probe() {
  if (!probe_) return;
  // The probe is taken apart before its socket is closed, so an on_ws_closed() for that socket
  // finds no match and does nothing.
  auto conn = std::move(probe_->conn);
  probe_.reset();
  conn->close_now();
  if (polling_) polling_->upgrading = false;
}

void EngineSession::schedule_ping() {
  // Re-arming cannot recall a handler that has expired and is queued to run. The generation it
  // captured is then out of date, so it does nothing.
  auto gen = ++timer_generation_;
  ping_timer_.expires_after(server_.options.ping_interval);
  ping_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (!ec && gen == self->timer_generation_) self->on_ping_due();
  });
}

void EngineSession::on_ping_due() {
  if (state_ != State::open) return;
  awaiting_pong_ = true;
  send(ping_frame());
  // send() may have closed the session over a full queue; no pong timeout is armed then.
  if (state_ != State::open) return;
  auto gen = ++timer_generation_;
  ping_timer_.expires_after(server_.options.ping_timeout);
  ping_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (!ec && gen == self->timer_generation_ && self->awaiting_pong_) self->close("ping timeout", false);
  });
}

// ---------------------------------------------------------------- what the client may send

void EngineSession::charge(std::size_t bytes) {
  auto now = TokenBucket::Clock::now();
  packet_budget_.take(1, now);
  byte_budget_.take(static_cast<double>(bytes), now);
}

// The size of the next packet is not considered: while there is room a packet passes whatever its
// size, and its charge counts against the one after.
bool EngineSession::over_bounds() {
  auto now = TokenBucket::Clock::now();
  return in_flight_.load() >= server_.options.inbound_in_flight ||
         packet_budget_.wait(now) > TokenBucket::Clock::duration::zero() ||
         byte_budget_.wait(now) > TokenBucket::Clock::duration::zero();
}

// False means read on now, and resume is never called. True means resume is kept until
// release_readers() calls it on the home thread. A closed session does not hold its readers, so
// they can run to their end.
bool EngineSession::hold_reading(std::function<void()> resume) {
  if (state_ == State::closed || !over_bounds()) return false;
  held_readers_.push_back(std::move(resume));
  wait_for_bounds();
  return true;
}

// Arms what ends the wait: the loop's next finished message when too many
// are in flight, otherwise the moment the buckets are above zero again.
void EngineSession::wait_for_bounds() {
  if (in_flight_.load() >= server_.options.inbound_in_flight) {
    // With a bound of 8, a count that fell from 8 to 7 just before this flag was set would have
    // woken nobody, hence the second test.
    resume_on_done_ = true;
    // inbound_done may have run between the test and the flag: whoever
    // clears the flag wakes the readers
    if (in_flight_.load() < server_.options.inbound_in_flight && resume_on_done_.exchange(false))
      asio::post(home_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->release_readers();
      });
    return;
  }
  if (budget_timer_armed_) return;
  auto now = TokenBucket::Clock::now();
  budget_timer_armed_ = true;
  if (!budget_timer_) budget_timer_ = std::make_unique<asio::steady_timer>(home_);  // only for a client over its rate
  budget_timer_->expires_after(std::max(packet_budget_.wait(now), byte_budget_.wait(now)));
  // The error code does not matter: a cancel from finish() must also clear the flag and let the
  // readers go.
  budget_timer_->async_wait([weak = weak_from_this()](beast::error_code) {
    if (auto self = weak.lock()) {
      self->budget_timer_armed_ = false;
      self->release_readers();
    }
  });
}

void EngineSession::release_readers(bool closing) {
  if (held_readers_.empty()) return;
  // One bound may have cleared while another still holds, such as a message finished with the byte
  // budget spent; the wait is then armed again for what remains.
  if (!closing && state_ != State::closed && over_bounds()) {
    wait_for_bounds();
    return;
  }
  // Moved out first, since a resumed reader may call hold_reading() again and append to
  // held_readers_ during the loop.
  auto held = std::move(held_readers_);
  held_readers_.clear();
  for (auto& resume : held) resume();
}

// May run on another thread, so it touches only atomics and posts the wake to the home thread.
// With a bound of 8 the wake is due when the count falls to 7, and the exchange lets just one
// finished message post it.
void EngineSession::inbound_done() {
  // The posted wake holds the session weakly: at the end of serving it may
  // be dropped unrun, with the session's home.
  if (--in_flight_ < server_.options.inbound_in_flight && resume_on_done_.exchange(false))
    asio::post(home_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->release_readers();
    });
}

void EngineSession::finish() {
  if (state_ == State::closed) return;
  // Set before the steps below, so a close() or finish() they lead back into returns at once. The
  // close report is posted after the messages already reported from this thread, which keeps
  // on_close behind them.
  state_ = State::closed;
  ++timer_generation_;
  ping_timer_.cancel();
  cancel_probe();
  if (budget_timer_) budget_timer_->cancel();
  // The held readers go on to their end (what they read now is dropped).
  // Posted: a reader may be the caller. Held weakly: at the end of serving
  // it may be dropped unrun, with the session's home.
  asio::post(home_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->release_readers(true);
  });
  // The caller must hold a reference to the session: the table may give up its own here, and
  // shared_from_this() is still needed below.
  server_.forget(sid_);
  server_.report_close(shared_from_this(), reason_.empty() ? "server disconnect" : reason_);
}

}  // namespace ombrix::hub
