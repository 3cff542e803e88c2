/*
 * Linux socket work done with direct system calls on Asio's native handles. A file send is a
 * coroutine that alternates between pushing bytes with sendfile and waiting on the reactor for
 * room in the socket's buffer, keeping its progress in its own offset and length. The address
 * lookups and the descriptor limit are plain blocking calls that report failure as an empty
 * optional, while the socket options are set without reporting a result.
 */
#include "platform/network.hpp"
#include "platform/socket_send.hpp"
#include "platform/stall_timer.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace ombrix::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

enum class Sent { some, would_block, end_of_file, failed };

// One sendfile of up to 1 MiB from `offset`, as much as the socket takes now.
Sent send_part(int socket, int file, std::uint64_t& offset, std::uint64_t& length) {
  // sendfile advances this copy and leaves the descriptor's own file position alone; the caller's
  // offset moves only by the count returned.
  off_t at = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t n =
        ::sendfile(socket, file, &at, static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)));
    if (n > 0) {
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
      return Sent::some;
    }
    // The caller never passes a length of 0, so a count of 0 can only mean that the offset is at
    // or past the end of the file.
    if (n == 0) return Sent::end_of_file;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::would_block;
    return Sent::failed;
  }
}

}  // namespace

// sendfile sends what the socket's buffer takes; once it is full, the socket
// is waited for, each wait bounded by the stall limit.
asio::awaitable<bool> send_file(tcp::socket& socket, const File& file, std::uint64_t offset, std::uint64_t length,
                                std::chrono::steady_clock::duration stall_limit) {
  boost::system::error_code ec;
  // Without this, sendfile on a full socket would block the thread instead of returning EAGAIN,
  // and the coroutine would never reach its wait.
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  const int fd = socket.native_handle();
  while (length > 0) {
    const Sent r = send_part(fd, static_cast<int>(file.native()), offset, length);
    if (r == Sent::some) continue;
    // A file that shrank cannot keep the promised length.
    if (r != Sent::would_block) co_return false;
    // Made anew for each wait, so the limit measures time without progress, not the length of the
    // whole download.
    const StallTimer stall(socket, stall_limit);
    auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return false;
  }
  co_return true;
}

void set_cork(NativeSocket socket, bool corked) {
  const int value = corked ? 1 : 0;
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void prepare_listening_socket(NativeSocket socket) {
  const int on = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void close_socket(NativeSocket socket) { ::close(static_cast<int>(socket)); }

std::optional<std::string> local_ipv4_toward(const std::string& remote) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  // Connecting a datagram socket only makes the kernel choose a route and a source address, which
  // getsockname then reads. inet_pton takes dotted addresses alone, so a host name gives nothing.
  if (::inet_pton(AF_INET, remote.c_str(), &target.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
      found = text;
    }
  }
  ::close(fd);
  return found;
}

std::optional<std::string> host_name_ipv4() {
  char name[256] = {};
  // The last byte stays zero, so a name cut to fit is still terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return std::string(text);
}

std::optional<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  // An unlimited hard limit still stops at the kernel's own ceiling.
  constexpr rlim_t kCeiling = 1 << 20;
  // With a soft limit of 1024 and a hard limit of 4096, this asks for 4096; with an unlimited hard
  // limit, for 1048576. If setrlimit refuses, the old soft limit is returned.
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kCeiling : limit.rlim_max;
  if (limit.rlim_cur < wanted) {
    rlimit raised{wanted, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = wanted;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool sockets_move_between_contexts() { return true; }

// A send waits on the reactor, whose end drops it.
void cancel_file_sends() {}

}  // namespace ombrix::platform
