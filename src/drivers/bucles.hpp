#pragma once
// The two loops every driver runs in: polling (the families read over HTTP)
// and reconnecting sessions (the families that keep a connection open).
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "drivers/driver.hpp"

namespace fjdx {

// Timings of the loops; tests shorten them.
struct TiemposSondeo {
  Duracion intervalo = 10s;  // from the end of one read to the start of the next
  Duracion plazoLectura = 9s;
};
// The polling loop: read at once, then every interval; a failed read is
// reported as offline on the 1st, 10th, 20th … failure in a row.
asio::awaitable<void> sondeo(Ctx ctx, TiemposSondeo t, AlEstado alEstado, Lectura leer);

struct TiemposReconexion {
  Duracion primera = 5s;   // first wait; doubled while below `tope`
  Duracion tope = 60s;     // 5, 10, 20, 40, 80, 80 … with the defaults
  // How a wait is made; `espera` when empty (tests record the waits instead).
  std::function<asio::awaitable<bool>(Ctx, Duracion)> esperar;
};
// The reconnect loop: run sessions until the context ends; every failed
// session is reported as offline with mensaje(failure), then a growing wait.
asio::awaitable<void> reconectar(Ctx ctx, TiemposReconexion t, AlEstado alEstado, Sesion sesion,
                                 std::function<std::string(const Error&)> mensaje);

}  // namespace fjdx
