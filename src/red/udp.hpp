#pragma once
// UDP over IPv4 for the printers' announcements and probes.
//
// SocketUDP::abrir opens a socket bound to a given local port (0: a free
// one) on all IPv4 addresses, allowed to send to broadcast addresses, with
// the send buffer set when asked. enviar sends one datagram to "host:port"
// (the host resolved as IPv4; a multicast or broadcast address is sent to as
// any other). recibir waits for one datagram until a deadline: a passed
// deadline gives an "i/o timeout" (Fallo::agotado), an ended context the
// context's error. Errors name the step ("listen udp", "write udp …",
// "read udp", "lookup …").
//
// One task uses a socket at a time; io thread only. Destroying the socket
// closes it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "comun/error.hpp"
#include "red/contexto.hpp"

namespace fjdx {

struct OpcionesUDP {
  int puerto = 0;          // local port; 0 picks a free one
  bool reusar = false;     // share the port with other sockets (SO_REUSEADDR)
  int bufferEnvio = 0;     // send buffer in bytes; 0 leaves the system's
};

struct Datagrama {
  std::string datos;
  std::string remitente;  // the sender's IPv4 address as text
  int puerto = 0;         // the sender's port
};

class SocketUDP {
 public:
  static Res<std::unique_ptr<SocketUDP>> abrir(asio::io_context& ioc, OpcionesUDP op = {});
  ~SocketUDP();
  SocketUDP(const SocketUDP&) = delete;
  SocketUDP& operator=(const SocketUDP&) = delete;

  // The local port the socket is bound to.
  int puerto() const;
  asio::awaitable<Error> enviar(Ctx ctx, std::string destino, std::string datos);
  asio::awaitable<Res<Datagrama>> recibir(Ctx ctx, std::chrono::steady_clock::time_point plazo);
  void cerrar();

 private:
  struct Impl;
  explicit SocketUDP(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fjdx
