#include "platform/network.hpp"

#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>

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

}  // namespace ombrix::platform
