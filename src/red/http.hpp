#pragma once
// ClienteHTTP: HTTP/1.1 client over plain TCP or TLS, for the printers, the
// workshop site and ntfy.
//
// Built without Reuso, each request opens a connection of its own and closes
// it afterwards, so the client holds no state. Built with Reuso (the site
// and ntfy), the client and its copies share a pool: HTTP/1.1 keep-alive
// with at most `porOrigen` connections per origin (scheme, host, port), idle
// ones closed after `ocio` and as soon as the peer closes them, the host's
// addresses kept for `dns`, and TLS sessions resumed. A request that finds
// every connection busy waits its turn. A request that fails on a reused
// connection before any answer came is sent once more on a new connection,
// but only when that cannot repeat a write the peer may have applied: the
// method is GET, HEAD or OPTIONS, the request is `repetible`, or it never
// left whole. An answer
// with "Connection: close", an HTTP/1.0 answer, a body not read to its end
// and any failure close the connection instead of keeping it. cerrar() ends
// reuse for good (sign-out): idle connections are closed at once, busy ones
// when their request ends, and every later request gets a connection of its
// own.
//
// Either way any number of tasks may use one client at once (io thread).
// Every request is bound to the caller's context and to the client's own
// overall limit, counted from the call: it covers waiting for a connection,
// resolving, connecting, the TLS handshake, sending, the headers and the
// body.
//
// https verifies the server's certificate against the system's store
// (OpenSSL's default paths; SSL_CERT_FILE and SSL_CERT_DIR are honoured),
// with SNI and host-name checking.
//
// Outcomes:
//  - no answer (refused, unreachable, time-out, cancelled, TLS failure, bad
//    URL): an error whose Fallo says which kind and whose text carries the
//    usual markers ("connection refused", "no route to host", "i/o timeout",
//    "context deadline exceeded", "Client.Timeout");
//  - an answer: its status, headers and at most `maxCuerpo` bytes of body;
//    the rest of the body is not read, and a failure while reading the body
//    keeps what was read. Statuses of 300 and more are answers, not errors.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comun/error.hpp"
#include "red/contexto.hpp"

namespace fjdx {

using Cabeceras = std::vector<std::pair<std::string, std::string>>;

struct PeticionHTTP {
  std::string metodo = "GET";
  std::string url;
  Cabeceras cabeceras;  // sent as given, one line each
  std::string cuerpo;   // sent with Content-Length when not empty (or when the method is POST/PUT/PATCH)
  // The caller vouches that the peer applying this request twice has the
  // effect of applying it once (an upsert, say), so it may be sent again
  // like a GET when a reused connection fails before any answer.
  bool repetible = false;
};

struct RespuestaHTTP {
  int estado = 0;
  Cabeceras cabeceras;
  std::string cuerpo;
  // First value of a header (name compared without regard to case), "" if absent.
  std::string cabecera(std::string_view nombre) const;
  // Every value of a header, in order.
  std::vector<std::string> valores(std::string_view nombre) const;
};

struct Reuso {
  std::size_t porOrigen = 4;                       // connections per origin, at most
  std::chrono::milliseconds ocio{30'000};          // an idle connection is closed after this
  std::chrono::milliseconds dns{30'000};           // a host's addresses are kept this long
};

class Reserva;  // the pool (red/reuso.hpp)

class ClienteHTTP {
 public:
  ClienteHTTP(std::chrono::milliseconds limite, std::size_t maxCuerpo)
      : limite_(limite), maxCuerpo_(maxCuerpo) {}
  // A client whose copies share one pool of connections.
  ClienteHTTP(std::chrono::milliseconds limite, std::size_t maxCuerpo, Reuso reuso);

  asio::awaitable<Res<RespuestaHTTP>> hacer(Ctx ctx, PeticionHTTP p) const;

  std::chrono::milliseconds limite() const { return limite_; }
  // Ends reuse: see above. Nothing happens on a client without Reuso.
  void cerrar() const;

 private:
  std::chrono::milliseconds limite_;
  std::size_t maxCuerpo_;
  std::shared_ptr<Reserva> reserva_;
};

// The client the polled printers share: 8 seconds overall, at most 4 MiB of
// body, and one kept-alive connection per printer (polled every 10 s, closed
// after 15 s idle or when the printer closes it), which takes about a fifth
// off the program's CPU in a farm of printers polled over HTTP. A printer
// that answers "Connection: close" simply gets a new connection each time.
const ClienteHTTP& clienteHTTP();

}  // namespace fjdx
