// Where platform/'s handles meet the network and file libraries, which take the system's own
// handle types: the one place in web/ that converts between them.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/file.hpp>

#include "base/result.h"
#include "platform/files.h"
#include "platform/peer.h"
#include "platform/platform.h"

namespace brevanto::web {

// Gives the opened file to a file body, which reads and closes it from then on.
inline void AdoptFile(boost::beast::file& body, platform::ReadOnlyFile file) {
  body.native_handle(file.Release().Release());
}

// Makes the acceptor accept on the listener's socket, which it closes from then on. On failure
// the socket is closed and the error says why.
inline Result<void> AdoptListener(boost::asio::ip::tcp::acceptor& acceptor,
                                  platform::Listener listener) {
  platform::SocketHandle socket = listener.Release();
  boost::system::error_code ec;
  acceptor.assign(boost::asio::ip::tcp::v4(), socket.Native(), ec);
  if (ec) return Fail(ec.message());
  (void)socket.Release();
  return {};
}

// The account owning the far end of a connected socket, when that end is on this computer.
inline Result<platform::UserId> PeerOwner(boost::asio::ip::tcp::socket& socket) {
  return platform::PeerOwner(socket.native_handle());
}

}  // namespace brevanto::web
