#include "main/server_thread.hpp"

#include "core/logging.hpp"
#include "http/server.hpp"
#include "main/app.hpp"
#include "platform/desktop.hpp"
#include "platform/path_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace ombrix {

namespace asio = boost::asio;

namespace {

// The words of the errors a listening socket meets, the same on every
// system: Windows words its socket errors in the language and code page of
// the installation, or not at all.
std::string socket_error_text(const boost::system::error_code& code) {
  const boost::system::error_condition condition = code.default_error_condition();
  if (condition.category() == boost::system::generic_category()) {
    switch (static_cast<std::errc>(condition.value())) {
      case std::errc::address_in_use: return "Address already in use";
      case std::errc::permission_denied: return "Permission denied";
      case std::errc::address_not_available: return "Cannot assign requested address";
      case std::errc::too_many_files_open: return "Too many open files";
      default: break;
    }
  }
  return code.message();
}

// What a failure says to the organiser: a system error's operation and
// message ("bind: Address already in use"), without the library's source
// location that Boost appends in brackets.
std::string failure_text(const std::exception& e) {
  std::string text = e.what();
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&e)) {
    if (const std::size_t at = text.find(" ["); at != std::string::npos) text.erase(at);
    const std::string message = system->code().message();
    if (text.size() >= message.size() && text.compare(text.size() - message.size(), message.size(), message) == 0)
      text.replace(text.size() - message.size(), message.size(), socket_error_text(system->code()));
  }
  return text;
}

}  // namespace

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

// What one run of the server holds: its event loop, kept running by `work`
// until the end, and the HTTP server.
struct ServerThread::Serving {
  std::unique_ptr<asio::io_context> loop = std::make_unique<asio::io_context>(1);
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*loop);
  std::unique_ptr<http::HttpServer> server;
  bool started = false;  // the lifespan's start-up has run

  void end() {
    work.reset();
    loop->stop();
  }
};

void ServerThread::run() {
  Serving serving;
  if (!open_server(serving)) return;
  asio::co_spawn(*serving.loop, start_serving(serving), asio::detached);
  take_stop_requests(serving);
  run_loop(serving);
  close(serving);
}

bool ServerThread::open_server(Serving& serving) {
  try {
    if (port_ < 0 || port_ > 65535)
      throw std::out_of_range("Port invalide : " + std::to_string(port_) + " (un port va de 0 à 65535)");
    http::HttpServer::Options options;
    options.port = static_cast<std::uint16_t>(port_);
    options.access_log = logs_;
    serving.server = std::make_unique<http::HttpServer>(*serving.loop, *app_.http, options);
    if (app_.sio) serving.server->add_raw_endpoint("/socket.io", app_.sio->start(*serving.loop));
    serving.server->start();
    bound_port_ = serving.server->port();
    return true;
  } catch (const std::exception& e) {
    error_ = failure_text(e);
    platform::error_box("Erreur Serveur", "Le serveur n'a pas pu démarrer sur le port " + std::to_string(port_) +
                                                ".\n\nCause probable : Port déjà utilisé (Skype, IIS, etc.) ou "
                                                "manque de droits Admin.\n\nErreur: " + error_ +
                                                "\n\nPour changer de port : la clé « port » de la section [General] "
                                                "dans " + platform::path_to_utf8(app_.paths.config_file()) +
                                                ", puis redémarrez.");
    root_logger()->critical("🔥 CRASH du serveur sur le port {}\n{}", port_, error_);
    if (serving.server) serving.server->shutdown();
    if (app_.sio) app_.sio->stop();
    set_state(State::failed);
    return false;
  }
}

Task<void> ServerThread::start_serving(Serving& serving) {
  try {
    co_await app_.lifespan_startup(*serving.loop);
    serving.started = true;
    serving.server->accept();
    set_state(State::serving);
  } catch (const std::exception& e) {
    error_ = e.what();
    set_state(State::failed);
    serving.server->stop_accepting();
    serving.end();
  }
}

Task<void> ServerThread::finish(Serving& serving) {
  // Stop accepting, let the requests under way finish (a few seconds at
  // most), then the shutdown half of the lifespan.
  http::HttpServer& server = *serving.server;
  server.stop_accepting();
  for (int i = 0; i < 250 && server.requests_in_flight() > 0; ++i) co_await sleep_for(std::chrono::milliseconds(20));
  if (serving.started) {
    try {
      co_await app_.lifespan_shutdown();
    } catch (...) {
      // logged by the lifespan; the stop goes on
    }
  }
  serving.end();
}

// From here on stop() ends this run (at once if it was asked already).
void ServerThread::take_stop_requests(Serving& serving) {
  std::lock_guard lock(control_->mutex);
  control_->loop = serving.loop.get();
  control_->request_stop = [this, &serving] {
    asio::post(*serving.loop, [this, &serving] { spawn_detached(*serving.loop, finish(serving)); });
  };
  if (control_->stop_requested) control_->request_stop();
}

// Runs the event loop until the run ends; an exception that escapes a task
// is reported and the loop goes on.
void ServerThread::run_loop(Serving& serving) {
  for (;;) {
    try {
      serving.loop->run();
      return;
    } catch (const std::exception& e) {
      root_logger()->critical("🔥 CRASH\n{}", e.what());
      platform::error_box("Erreur Serveur", "Erreur: " + failure_text(e));
    }
  }
}

void ServerThread::close(Serving& serving) {
  {
    std::lock_guard lock(control_->mutex);
    control_->request_stop = nullptr;
    control_->loop = nullptr;
  }
  // Network threads first, then what the loop still holds, then the hub's
  // connections while their I/O contexts still exist, then the sockets.
  serving.server->shutdown();
  serving.loop.reset();
  if (app_.sio) app_.sio->stop();
  serving.server.reset();
  if (state_ != State::failed) set_state(State::stopped);
}

}  // namespace ombrix
