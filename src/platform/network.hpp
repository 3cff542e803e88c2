// Socket calls the network library does not offer: holding back partial
// packets while a response's head and body are written, the listening
// socket's options, closing a socket that no I/O object owns, the route and
// host-name lookups of the join address. The sockets are Asio's, passed by
// their native handle. Sending a file from the system's cache is in
// socket_send.hpp (an Asio operation). Each platform implements this in
// network_<platform>.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ombrix::platform {

// A file descriptor (Linux) or a SOCKET (Windows).
using NativeSocket = std::intptr_t;

// While corked, the system sends only full packets (the rest when uncorked).
// Where the system has no such switch this does nothing.
void set_cork(NativeSocket socket, bool corked);

// Readies a listening socket before it is bound: it may take its port
// again at once after a restart while connections of the last run still
// wait out their close (Linux: SO_REUSEADDR), yet never shares the port with
// another listener, so that a port in use fails the bind. (Windows needs
// nothing for either; its SO_REUSEADDR would let two servers share a port.)
void prepare_listening_socket(NativeSocket socket);

// Closes a socket that was taken from its I/O object.
void close_socket(NativeSocket socket);

// The machine's IPv4 address that the system would send from to reach
// `remote` (an IPv4 address in dotted form), read from its routing table:
// nothing is sent. Nothing when no route leads there.
std::optional<std::string> local_ipv4_toward(const std::string& remote);

// The machine's own IPv4 address where no route says which: the first its
// host name resolves to (Linux); the first of a network adapter that is up,
// not loopback, an address of its own network before a self-assigned one
// (Windows).
std::optional<std::string> host_name_ipv4();

// Raises the number of descriptors the process may hold open (each
// connection is one) to the most the system grants it, where the system
// sets a lower default (1024 on most Linux systems, which a few hundred
// phones and displays with their reconnections reach). Returns the limit
// now in force; nothing where the system has no such per-process limit
// (Windows: sockets and files are handles, which have none; the C library's
// own limit counts its streams, of which the server holds a few at once).
std::optional<std::uint64_t> raise_open_file_limit();

// Whether a socket can be taken off one thread's I/O context and given to
// another's. Windows ties a socket to one completion port for its life (and
// Wine cannot untie it at all): there the network runs on one thread, so
// that a connection handed to a session never changes context.
bool sockets_move_between_contexts();

}  // namespace ombrix::platform
