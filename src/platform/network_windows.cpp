// Sockets on Windows: a file sent with TransmitFile as an overlapped
// operation of the socket's own completion port (Asio's), the join
// address's lookups from the IP helper (the routing table and the network
// adapters), nothing sent anywhere.
#include "platform/network.hpp"
#include "platform/socket_send.hpp"
#include "platform/stall_timer.hpp"

// Asio brings winsock2.h before windows.h.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/write.hpp>

#include "platform/windows_support.hpp"

// ws2tcpip.h (SOCKADDR_INET) before iphlpapi.h, which then declares the
// routing calls of netioapi.h.
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <mswsock.h>
#include <versionhelpers.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

namespace ombrix::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Each TransmitFile sends this much at most, and must finish within the
// stall limit: a reading client drains it well within it, and the parts of
// concurrent sends take turns.
constexpr DWORD kPart = 1u << 20;

// One TransmitFile of `bytes` from `offset`. Its completion comes through
// the completion port the socket belongs to, as Asio's own operations do.
template <typename Token>
auto async_transmit(tcp::socket& socket, HANDLE file, std::uint64_t offset, DWORD bytes, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&socket, file, offset, bytes](auto handler) {
        asio::windows::overlapped_ptr op(socket.get_executor(), std::move(handler));
        op.get()->Offset = static_cast<DWORD>(offset);
        op.get()->OffsetHigh = static_cast<DWORD>(offset >> 32);
        const BOOL done = ::TransmitFile(socket.native_handle(), file, bytes, 0, op.get(), nullptr, 0);
        const DWORD err = ::WSAGetLastError();
        if (!done && err != ERROR_IO_PENDING) {
          op.complete(boost::system::error_code(static_cast<int>(err), asio::error::get_system_category()), 0);
        } else {
          op.release();  // the port completes it, a synchronous success included
        }
      },
      token);
}

// The sockets with a file send under way, for cancel_file_sends (closing a
// socket under Wine ends neither a TransmitFile nor a write that waits). An entry
// lives as long as the send's wait: its coroutine frame holds it, and the
// frame ends when the send completes or when its context ends.
std::mutex g_sends_mutex;
std::multiset<SOCKET> g_sends;

class SendUnderWay {
 public:
  explicit SendUnderWay(SOCKET socket) : socket_(socket) {
    std::lock_guard lock(g_sends_mutex);
    g_sends.insert(socket_);
  }
  ~SendUnderWay() {
    std::lock_guard lock(g_sends_mutex);
    g_sends.erase(g_sends.find(socket_));
  }
  SendUnderWay(const SendUnderWay&) = delete;
  SendUnderWay& operator=(const SendUnderWay&) = delete;

 private:
  SOCKET socket_;
};

std::string dotted(const IN_ADDR& address) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

std::optional<IN_ADDR> parse_ipv4(const std::string& text) {
  unsigned char bytes[4];
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    unsigned value = 256;
    const auto [next, ec] = std::from_chars(at, end, value);
    if (ec != std::errc() || next == at || next - at > 3 || value > 255) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(value);
    at = next;
  }
  if (at != end) return std::nullopt;
  IN_ADDR address{};
  std::copy(bytes, bytes + 4, reinterpret_cast<unsigned char*>(&address.s_addr));
  return address;
}

bool self_assigned(const IN_ADDR& address) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
  return b[0] == 169 && b[1] == 254;
}

// The machine's network adapters with their IPv4 addresses and gateways.
std::vector<unsigned char> adapters() {
  std::vector<unsigned char> buffer(16 * 1024);
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                      GAA_FLAG_SKIP_FRIENDLY_NAME | GAA_FLAG_INCLUDE_GATEWAYS;
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    const ULONG rc =
        ::GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_BUFFER_OVERFLOW) return {};
    buffer.resize(size);
  }
  return {};
}

template <typename Visit>
void for_each_ipv4(const std::vector<unsigned char>& list, Visit&& visit) {
  if (list.empty()) return;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list.data()); a; a = a->Next) {
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
      const SOCKADDR* address = u->Address.lpSockaddr;
      if (address && address->sa_family == AF_INET) visit(*a, reinterpret_cast<const SOCKADDR_IN*>(address)->sin_addr);
    }
  }
}

}  // namespace

// Each part waits at most `stall_limit` for its completion; the timer
// cancels the socket's operations, TransmitFile among them.
namespace {

// The desktop editions of Windows carry out two TransmitFile calls at a time
// for the whole system and queue the others: one phone that stops reading
// would hold back the downloads of every other. There a file is read into a
// buffer and written as any answer is; the Server editions send it from the
// cache with TransmitFile. OMBRIX_SEND_WITH_TRANSMITFILE=1 or 0 chooses
// (for tuning, and for the tests of both roads).
bool use_transmit_file() {
  wchar_t value[2] = {};
  if (::GetEnvironmentVariableW(L"OMBRIX_SEND_WITH_TRANSMITFILE", value, 2) == 1) return value[0] == L'1';
  static const bool server_edition = ::IsWindowsServer();
  return server_edition;
}

// Each download in flight holds one such buffer: hundreds of phones opening
// the gallery at once hold a few tens of MiB.
constexpr std::size_t kBufferedPart = 64 * 1024;

asio::awaitable<bool> send_buffered(tcp::socket& socket, const File& file, std::uint64_t offset, std::uint64_t length,
                                    std::chrono::steady_clock::duration stall_limit) {
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferedPart)));
  while (length > 0) {
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    std::error_code ec;
    // A file that shrank cannot keep the promised length.
    if (read_at(file, offset, std::span<char>(buffer.data(), part), ec) != part || ec) co_return false;
    const StallTimer stall(socket, stall_limit);
    const SendUnderWay under_way(socket.native_handle());
    auto [wec, sent] =
        co_await asio::async_write(socket, asio::buffer(buffer.data(), part), asio::as_tuple(asio::use_awaitable));
    if (wec || sent != part) co_return false;
    offset += part;
    length -= part;
  }
  co_return true;
}

}  // namespace

asio::awaitable<bool> send_file(tcp::socket& socket, const File& file, std::uint64_t offset, std::uint64_t length,
                                std::chrono::steady_clock::duration stall_limit) {
  if (!use_transmit_file()) co_return co_await send_buffered(socket, file, offset, length, stall_limit);
  const HANDLE handle = reinterpret_cast<HANDLE>(file.native());
  while (length > 0) {
    const DWORD part = static_cast<DWORD>(std::min<std::uint64_t>(length, kPart));
    // A file that shrank cannot keep the promised length.
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle, &size) || static_cast<std::uint64_t>(size.QuadPart) < offset + part) co_return false;
    const StallTimer stall(socket, stall_limit);
    const SendUnderWay under_way(socket.native_handle());
    auto [ec, sent] = co_await async_transmit(socket, handle, offset, part, asio::as_tuple(asio::use_awaitable));
    if (ec || sent != part) co_return false;
    offset += part;
    length -= part;
  }
  co_return true;
}

void cancel_file_sends() {
  std::lock_guard lock(g_sends_mutex);
  for (SOCKET socket : g_sends) ::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

// Winsock has no TCP_CORK: the head and the file leave as the stack sends them.
void set_cork(NativeSocket, bool) {}

// A listener binds a port that closed connections still wait on, and a
// port in use fails the bind, without any option.
void prepare_listening_socket(NativeSocket) {}

void close_socket(NativeSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

std::optional<std::string> local_ipv4_toward(const std::string& remote) {
  const std::optional<IN_ADDR> target = parse_ipv4(remote);
  if (!target) return std::nullopt;
  // The source address the routing table gives for the destination...
  SOCKADDR_INET destination{};
  destination.Ipv4.sin_family = AF_INET;
  destination.Ipv4.sin_addr = *target;
  MIB_IPFORWARD_ROW2 route{};
  SOCKADDR_INET source{};
  if (::GetBestRoute2(nullptr, 0, nullptr, &destination, 0, &route, &source) == NO_ERROR &&
      source.si_family == AF_INET && source.Ipv4.sin_addr.s_addr != 0)
    return dotted(source.Ipv4.sin_addr);
  // ...or, where that lookup is missing, the first address of the interface
  // it names.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = *target;
  DWORD index = 0;
  if (::GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&to), &index) != NO_ERROR) return std::nullopt;
  std::optional<std::string> found;
  for_each_ipv4(adapters(), [&](const IP_ADAPTER_ADDRESSES& adapter, const IN_ADDR& address) {
    if (!found && adapter.IfIndex == index && address.s_addr != 0) found = dotted(address);
  });
  return found;
}

std::optional<std::string> host_name_ipv4() {
  // An adapter that is up and reaches a network: one with a gateway first,
  // a self-assigned address (no DHCP answered) last.
  std::optional<std::string> with_gateway, plain, self;
  for_each_ipv4(adapters(), [&](const IP_ADAPTER_ADDRESSES& adapter, const IN_ADDR& address) {
    if (adapter.OperStatus != IfOperStatusUp || adapter.IfType == IF_TYPE_SOFTWARE_LOOPBACK ||
        adapter.IfType == IF_TYPE_TUNNEL || address.s_addr == 0)
      return;
    std::optional<std::string>& slot = self_assigned(address)        ? self
                                       : adapter.FirstGatewayAddress ? with_gateway
                                                                     : plain;
    if (!slot) slot = dotted(address);
  });
  if (with_gateway) return with_gateway;
  if (plain) return plain;
  return self;
}

// Sockets and files are handles, which have no per-process limit.
std::optional<std::uint64_t> raise_open_file_limit() { return std::nullopt; }

bool sockets_move_between_contexts() { return false; }

}  // namespace ombrix::platform
