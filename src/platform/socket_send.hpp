// Sending a file on a connection's socket straight from the system's cache:
// Linux sends with sendfile on the non-blocking socket and waits for it to
// drain; Windows sends with TransmitFile as an overlapped operation of the
// completion port the socket belongs to (Asio's own), in parts. The one
// header of this library with Asio in it: only the HTTP server includes it.
// Implemented in network_<platform>.cpp.
#pragma once

#include "platform/files.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>

namespace ombrix::platform {

// Sends `length` bytes of `file` from `offset` on `socket`, from the
// socket's executor. True once all of them are sent; false when the file
// proves shorter than that, the connection fails, or no byte could be sent
// for `stall_limit` (the socket's operations are then cancelled).
boost::asio::awaitable<bool> send_file(boost::asio::ip::tcp::socket& socket, const File& file, std::uint64_t offset,
                                       std::uint64_t length, std::chrono::steady_clock::duration stall_limit);

// Ends every file send still under way, once the network threads have
// stopped and before their I/O contexts end. Windows' contexts wait for each
// operation of their completion port, and a send to a client that does not
// read never ends by itself (closing its socket does not end it under
// Wine); Linux's contexts drop what waits.
void cancel_file_sends();

}  // namespace ombrix::platform
