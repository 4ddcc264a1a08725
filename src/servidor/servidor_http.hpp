#pragma once
// A small HTTP/1.1 server for the control page: one task per connection,
// keep-alive, a read-header time-out (also the idle time-out between
// requests), and request bodies read up to a limit (a larger body is flagged,
// not read, and the connection is closed after the answer).
//
// A stranger cannot hold the server: a request whose framing is ambiguous
// (a Transfer-Encoding other than exactly "chunked", two Host lines) is
// answered 400 and its connection closed; a gatekeeper may answer a request
// from its headers alone, before any of its body is read; a body that stops
// arriving is given up after its own time limit; and each remote address
// may hold only so many connections at once.
//
// The handler sees a plain request and returns a plain answer; nothing of
// the HTTP library shows through this header.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "comun/error.hpp"
#include "red/contexto.hpp"
#include "red/http.hpp"

namespace fjdx {

struct PeticionCtl {
  std::string metodo;
  std::string ruta;     // the path, without the query
  std::string host;     // the Host header as sent
  std::string remoto;   // the peer's IP address, as text ("127.0.0.1", "::1", …)
  bool remotoLoopback = false;
  Cabeceras cabeceras;
  std::string cuerpo;
  bool cuerpoExcedido = false;  // the body was over the server's limit
  Ctx ctx;                      // ends when the answer has been written
  std::string cabecera(std::string_view nombre) const;  // "" when absent
};

struct RespuestaCtl {
  int estado = 200;
  Cabeceras cabeceras;
  std::string cuerpo;
};

using Manejador = std::function<asio::awaitable<RespuestaCtl>(const PeticionCtl&)>;

// Judges a request from its headers alone (cuerpo is still empty): an answer
// is sent at once, the body is never read and the connection then closes.
using Portero = std::function<std::optional<RespuestaCtl>(const PeticionCtl&)>;

// The framing rules the server enforces on a request's headers: at most one
// Host line, and a Transfer-Encoding only when it is exactly "chunked" and
// comes without Content-Length. An error names the fault.
Error encuadreValido(const Cabeceras& cabeceras);

class Escucha;  // a listening TCP socket

// Listens on host:port ("127.0.0.1" or "0.0.0.0"). Fails when the port is
// taken.
Res<std::shared_ptr<Escucha>> escuchar(asio::io_context& ioc, const std::string& host, int puerto);
// The port actually bound (useful with port 0).
int puertoDe(const Escucha& e);

struct OpcionesServidor {
  std::chrono::milliseconds leerCabecera{10000};
  std::chrono::milliseconds leerCuerpo{15000};  // the whole body, from the end of the headers
  std::size_t maxCuerpo = 1 << 20;
  std::size_t maxPorDireccion = 32;  // connections held at once by one remote address
  Portero portero;                   // none: every request reaches the handler
};

// Serves until accepting fails; returns that error.
asio::awaitable<Error> servir(std::shared_ptr<Escucha> e, Manejador m, Ctx raiz,
                              OpcionesServidor o = {});

}  // namespace fjdx
