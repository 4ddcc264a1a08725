#pragma once
// A small HTTP/1.1 server for the control page: one task per connection,
// keep-alive, a read-header time-out (also the idle time-out between
// requests), and request bodies read up to a limit (a larger body is flagged,
// not read, and the connection is closed after the answer).
//
// The handler sees a plain request and returns a plain answer; nothing of
// the HTTP library shows through this header.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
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

class Escucha;  // a listening TCP socket

// Listens on host:port ("127.0.0.1" or "0.0.0.0"). Fails when the port is
// taken.
Res<std::shared_ptr<Escucha>> escuchar(asio::io_context& ioc, const std::string& host, int puerto);
// The port actually bound (useful with port 0).
int puertoDe(const Escucha& e);

struct OpcionesServidor {
  std::chrono::milliseconds leerCabecera{10000};
  std::size_t maxCuerpo = 1 << 20;
};

// Serves until accepting fails; returns that error.
asio::awaitable<Error> servir(std::shared_ptr<Escucha> e, Manejador m, Ctx raiz,
                              OpcionesServidor o = {});

}  // namespace fjdx
