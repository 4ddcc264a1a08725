#pragma once
// WebSocket client connections for the printers that speak WebSocket and for
// the search's identification.
//
// wsConectar opens ws://host:port/path with an 8-second limit on the TCP
// connection plus the opening handshake, also bounded by the context. No
// proxy, no extra headers, no subprotocol, no compression. Pings from the
// peer are answered; a close frame ends reading with an error.
//
// A ConexionWS may be used by two tasks at once (one reading, others
// writing): writes are serialised inside. Destroying it closes the socket.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "comun/error.hpp"
#include "red/contexto.hpp"

namespace fjdx {

class ConexionWS {
 public:
  virtual ~ConexionWS() = default;
  // Sends one text message.
  virtual asio::awaitable<Error> enviar(Ctx ctx, std::string texto) = 0;
  // Reads one whole message (text or binary). Ends with an error when the
  // context ends, when the peer closes, or after `limite` without a message
  // (then the error is an "i/o timeout", Fallo::agotado).
  virtual asio::awaitable<Res<std::string>> leer(Ctx ctx, std::chrono::milliseconds limite) = 0;
  // Sends a close frame (best effort, briefly bounded) and closes the socket.
  virtual asio::awaitable<void> cerrar() = 0;
};

asio::awaitable<Res<std::unique_ptr<ConexionWS>>> wsConectar(Ctx ctx, std::string url);

}  // namespace fjdx
