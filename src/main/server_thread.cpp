#include "main/server_thread.hpp"

#include "core/logging.hpp"
#include "http/server.hpp"
#include "main/app.hpp"
#include "platform/desktop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace ombrix {

namespace asio = boost::asio;

// What stop() reaches from another thread while the server runs.
struct ServerThread::Control {
  std::mutex mutex;
  asio::io_context* loop = nullptr;
  std::function<void()> request_stop;
  bool stop_requested = false;
};

ServerThread::ServerThread(App& app, int port, bool logs)
    : app_(app), port_(port), logs_(logs), control_(std::make_shared<Control>()) {}

ServerThread::~ServerThread() {
  stop();
  join();
}

void ServerThread::start() {
  set_state(State::starting);
  thread_ = std::thread([this] { run(); });
}

void ServerThread::set_state(State s) {
  {
    std::lock_guard lock(mutex_);
    state_ = s;
  }
  cv_.notify_all();
}

bool ServerThread::wait_until_serving(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] {
    auto s = state_.load();
    return s == State::serving || s == State::failed || s == State::stopped;
  });
  return state_ == State::serving;
}

void ServerThread::stop() {
  std::lock_guard lock(control_->mutex);
  if (control_->stop_requested) return;
  control_->stop_requested = true;
  if (control_->request_stop) control_->request_stop();
}

void ServerThread::join() {
  if (thread_.joinable()) thread_.join();
}

void ServerThread::run() {
  auto loop = std::make_unique<asio::io_context>(1);
  auto work = asio::make_work_guard(*loop);
  std::unique_ptr<http::HttpServer> server;
  try {
    if (port_ < 0 || port_ > 65535)
      throw std::out_of_range("Port invalide : " + std::to_string(port_) + " (un port va de 0 à 65535)");
    http::HttpServer::Options options;
    options.port = static_cast<std::uint16_t>(port_);
    options.access_log = logs_;
    server = std::make_unique<http::HttpServer>(*loop, *app_.http, options);
    if (app_.sio) server->add_raw_endpoint("/socket.io", app_.sio->start(*loop));
    server->start();
    bound_port_ = server->port();
  } catch (const std::exception& e) {
    error_ = e.what();
    platform::error_box("Erreur Serveur", "Le serveur n'a pas pu démarrer sur le port " + std::to_string(port_) +
                                                ".\n\nCause probable : Port déjà utilisé (Skype, IIS, etc.) ou "
                                                "manque de droits Admin.\n\nErreur: " + error_);
    root_logger()->critical("🔥 CRASH du serveur sur le port {}\n{}", port_, error_);
    if (server) server->shutdown();
    if (app_.sio) app_.sio->stop();
    set_state(State::failed);
    return;
  }

  http::HttpServer* srv = server.get();
  bool started = false;
  auto finish = [&, srv]() -> Task<void> {
    // Stop accepting, let the requests under way finish (a few seconds at
    // most), then the shutdown half of the lifespan.
    srv->stop_accepting();
    for (int i = 0; i < 250 && srv->requests_in_flight() > 0; ++i) co_await sleep_for(std::chrono::milliseconds(20));
    if (started) {
      try {
        co_await app_.lifespan_shutdown();
      } catch (...) {
      }
    }
    work.reset();
    loop->stop();
  };

  asio::co_spawn(
      *loop,
      [&]() -> Task<void> {
        try {
          co_await app_.lifespan_startup(*loop);
          started = true;
          srv->accept();
          set_state(State::serving);
        } catch (const std::exception& e) {
          error_ = e.what();
          set_state(State::failed);
          srv->stop_accepting();
          work.reset();
          loop->stop();
        }
      },
      asio::detached);

  {
    std::lock_guard lock(control_->mutex);
    control_->loop = loop.get();
    control_->request_stop = [&, loop_ptr = loop.get()] {
      asio::post(*loop_ptr, [&, loop_ptr] { spawn_detached(*loop_ptr, finish()); });
    };
    if (control_->stop_requested) control_->request_stop();
  }

  for (;;) {
    try {
      loop->run();
      break;
    } catch (const std::exception& e) {
      root_logger()->critical("🔥 CRASH\n{}", e.what());
      platform::error_box("Erreur Serveur", std::string("Erreur: ") + e.what());
    }
  }

  {
    std::lock_guard lock(control_->mutex);
    control_->request_stop = nullptr;
    control_->loop = nullptr;
  }
  // Network threads first, then what the loop still holds, then the hub's
  // connections while their I/O contexts still exist, then the sockets.
  server->shutdown();
  loop.reset();
  if (app_.sio) app_.sio->stop();
  server.reset();
  if (state_ != State::failed) set_state(State::stopped);
}

}  // namespace ombrix
