#pragma once
// ClienteHTTP: HTTP/1.1 client over plain TCP or TLS, for the printers, the
// workshop site and ntfy.
//
// One request per call on a connection of its own (no reuse), so a client
// holds no state and any number of tasks may use one client at once.
// Every request is bound to the caller's context and to the client's own
// overall limit, which covers resolving, connecting, the TLS handshake,
// sending, the headers and the body.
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

class ClienteHTTP {
 public:
  ClienteHTTP(std::chrono::milliseconds limite, std::size_t maxCuerpo)
      : limite_(limite), maxCuerpo_(maxCuerpo) {}

  asio::awaitable<Res<RespuestaHTTP>> hacer(Ctx ctx, PeticionHTTP p) const;

  std::chrono::milliseconds limite() const { return limite_; }

 private:
  std::chrono::milliseconds limite_;
  std::size_t maxCuerpo_;
};

// The client every driver and the search's identification share:
// 8 seconds overall, at most 4 MiB of body.
const ClienteHTTP& clienteHTTP();

}  // namespace fjdx
