#include "platform/network.hpp"

#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
// winsock2.h before windows.h, the extensions after both.
#include <winsock2.h>

#include <windows.h>

#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace ombrix::platform {

// TransmitFile sends from the system cache like sendfile(), but it sends its
// whole part before it returns rather than what the socket takes now: each
// call sends at most 1 MiB, which a reading client drains well within the
// caller's time-out.
SendResult send_file_part(NativeSocket socket, const File& file, std::uint64_t offset, std::uint64_t length) {
  const DWORD part = static_cast<DWORD>(std::min<std::uint64_t>(length, 1u << 20));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(file.native()), &size)) return {SendResult::State::failed, 0};
  if (static_cast<std::uint64_t>(size.QuadPart) < offset + part) return {SendResult::State::end_of_file, 0};
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  at.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!at.hEvent) return {SendResult::State::failed, 0};
  const SOCKET s = static_cast<SOCKET>(socket);
  BOOL done = ::TransmitFile(s, reinterpret_cast<HANDLE>(file.native()), part, 0, &at, nullptr, 0);
  if (!done && ::WSAGetLastError() == WSA_IO_PENDING) {
    DWORD sent = 0, flags = 0;
    done = ::WSAGetOverlappedResult(s, &at, &sent, TRUE, &flags);
  }
  ::CloseHandle(at.hEvent);
  if (!done) {
    return {::WSAGetLastError() == WSAEWOULDBLOCK ? SendResult::State::would_block : SendResult::State::failed, 0};
  }
  return {SendResult::State::sent, part};
}

// Winsock has no TCP_CORK: the head and the file leave as the stack sends them.
void set_cork(NativeSocket, bool) {}

void close_socket(NativeSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

namespace {

// Winsock counts its users: one more for the call at hand.
struct WinsockUse {
  bool ready = false;
  WinsockUse() {
    WSADATA data;
    ready = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    if (ready) ::WSACleanup();
  }
};

}  // namespace

std::optional<std::string> local_ipv4_toward(const std::string& remote) {
  WinsockUse winsock;
  if (!winsock.ready) return std::nullopt;
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return std::nullopt;
  std::optional<std::string> found;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = ::htons(80);
  if (::inet_pton(AF_INET, remote.c_str(), &target.sin_addr) == 1 &&
      ::connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in local{};
    int len = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
      found = text;
    }
  }
  ::closesocket(s);
  return found;
}

std::optional<std::string> host_name_ipv4() {
  WinsockUse winsock;
  if (!winsock.ready) return std::nullopt;
  char name[256] = {};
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

// Sockets are not counted against a per-process descriptor limit here.
std::optional<std::uint64_t> raise_open_file_limit() { return std::nullopt; }

}  // namespace ombrix::platform
