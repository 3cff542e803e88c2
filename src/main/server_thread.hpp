// Runs the HTTP server on a background thread: binds the port, runs the
// lifespan start-up, serves until stop() is asked, then finishes the requests
// under way, runs the lifespan shutdown and returns. The event loop of the
// server is this thread; the network threads belong to the HTTP server.
#pragma once

#include "core/async.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ombrix {

struct App;

class ServerThread {
 public:
  enum class State { idle, starting, serving, failed, stopped };

  // `port` as configured: one outside 0-65535 fails the start like a port
  // that is taken, rather than being cut down to another one.
  ServerThread(App& app, int port, bool logs);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  void start();
  // Asks the server to finish (from any thread); returns at once.
  void stop();
  void join();

  // Waits until the server serves or has failed; true when it serves.
  bool wait_until_serving(std::chrono::milliseconds timeout);
  State state() const { return state_.load(); }
  // The port listened on (the one chosen by the system for port 0).
  std::uint16_t port() const { return bound_port_.load(); }
  const std::string& error() const { return error_; }

 private:
  struct Serving;
  void run();
  // The steps of a run: bind the port (a failure is shown as "Erreur
  // Serveur"), the lifespan's start-up and then serving, the stop, the end.
  bool open_server(Serving& serving);
  Task<void> start_serving(Serving& serving);
  Task<void> finish(Serving& serving);
  void take_stop_requests(Serving& serving);
  void run_loop(Serving& serving);
  void close(Serving& serving);
  void set_state(State s);

  App& app_;
  int port_;
  bool logs_;
  std::thread thread_;
  std::atomic<State> state_{State::idle};
  std::atomic<std::uint16_t> bound_port_{0};
  std::string error_;

  struct Control;
  std::shared_ptr<Control> control_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace ombrix
