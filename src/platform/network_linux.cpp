#include "platform/network.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ombrix::platform {

SendResult send_file_part(NativeSocket socket, const File& file, std::uint64_t offset, std::uint64_t length) {
  off_t at = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t n = ::sendfile(static_cast<int>(socket), static_cast<int>(file.native()), &at,
                                 static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)));
    if (n > 0) return {SendResult::State::sent, static_cast<std::size_t>(n)};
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

}  // namespace ombrix::platform
