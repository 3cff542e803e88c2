/*
 * Makes the socket and process calls for serving files and finding the machine's own address on
 * Linux. send_file_part makes one successful transfer per call and reports how far it got, leaving
 * the waiting and the advancing of the offset to its caller. The address lookups and the
 * descriptor limit return nothing on failure instead of an error code.
 */
#include "platform/network.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ombrix::platform {

SendResult send_file_part(NativeSocket socket, const File& file, std::uint64_t offset, std::uint64_t length) {
  // sendfile reads from and advances this local copy, so the file's own position stays put and a
  // retry after EINTR continues from the right place.
  off_t at = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t n = ::sendfile(static_cast<int>(socket), static_cast<int>(file.native()), &at,
                                 static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)));
    if (n > 0) return {SendResult::State::sent, static_cast<std::size_t>(n)};
    // A `length` of 0 ends up here as well, since sendfile then returns 0.
    if (n == 0) return {SendResult::State::end_of_file, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {SendResult::State::would_block, 0};
    return {SendResult::State::failed, 0};
  }
}

void set_cork(NativeSocket socket, bool corked) {
  const int value = corked ? 1 : 0;
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void close_socket(NativeSocket socket) { ::close(static_cast<int>(socket)); }

std::optional<std::string> local_ipv4_toward(const std::string& remote) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  // inet_pton returns 1 only for a valid dotted address, so a host name gives no result.
  // Connecting a datagram socket just fixes its route and local address, which getsockname then
  // reads.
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
  // One byte is held back so that the zeroed buffer stays terminated even if the name is cut
  // short.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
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
  // With a soft limit of 1024 and a hard limit of 524288, 524288 is requested; with an unlimited
  // hard limit, 1048576.
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kCeiling : limit.rlim_max;
  if (limit.rlim_cur < wanted) {
    rlimit raised{wanted, limit.rlim_max};
    // If the system refuses, rlim_cur keeps the old value, so the limit returned is still the one
    // in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = wanted;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace ombrix::platform
