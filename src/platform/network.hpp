// Socket calls the network library does not offer: sending a file straight
// from the system's cache, holding back partial packets while a response's
// head and body are written, closing a socket that no I/O object owns. The
// sockets are Asio's, passed by their native handle. Each platform
// implements this in network_<platform>.cpp.
#pragma once

#include "platform/files.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ombrix::platform {

// A file descriptor (Linux) or a SOCKET (Windows).
using NativeSocket = std::intptr_t;

struct SendResult {
  enum class State { sent, would_block, end_of_file, failed };
  State state = State::sent;
  std::size_t bytes = 0;  // sent this time (State::sent)
};

// Sends up to `length` bytes of `file` from `offset` on a non-blocking
// socket, as much as the socket takes now. `would_block`: wait until the
// socket can be written, then call again; `end_of_file`: the file is shorter
// than promised.
SendResult send_file_part(NativeSocket socket, const File& file, std::uint64_t offset, std::uint64_t length);

// While corked, the system sends only full packets (the rest when uncorked).
// Where the system has no such switch this does nothing.
void set_cork(NativeSocket socket, bool corked);

// Closes a socket that was taken from its I/O object.
void close_socket(NativeSocket socket);

// The machine's IPv4 address that the system would send from to reach
// `remote` (an IPv4 address in dotted form), read from its routing table:
// nothing is sent. Nothing when no route leads there.
std::optional<std::string> local_ipv4_toward(const std::string& remote);

// The first IPv4 address the machine's own host name resolves to.
std::optional<std::string> host_name_ipv4();

// Raises the number of descriptors the process may hold open (each
// connection is one) to the most the system grants it, where the system
// sets a lower default (1024 on most Linux systems, which a few hundred
// phones and displays with their reconnections reach). Returns the limit
// now in force; nothing where the system has no such per-process limit.
std::optional<std::uint64_t> raise_open_file_limit();

}  // namespace ombrix::platform
