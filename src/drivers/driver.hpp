#pragma once
// The driver framework: the printer type table, the factory, the contract of
// a driver, the polling and reconnect loops, the user's failure messages and
// the connection test.
//
// Contract of Driver::Run (kept by every driver):
//  - it runs for the driver's whole life and returns only when its context
//    ends; failures never end it, they are reported as "offline" statuses and
//    retried;
//  - the callback is awaited on the task that runs Run, one call at a time,
//    never after Run returned, each call with a complete status;
//  - a driver owns its copy of the settings and its protocol state; nothing
//    else touches them while Run runs.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "comun/tipos.hpp"
#include "red/contexto.hpp"

namespace fjdx {

using namespace std::chrono_literals;
using Duracion = std::chrono::steady_clock::duration;

// Receives each status; awaited by the driver before it goes on.
using AlEstado = std::function<asio::awaitable<void>(Estado)>;
// One read of a polling driver.
using Lectura = std::function<asio::awaitable<Res<Estado>>(Ctx)>;
// One session of a connected driver: blocks while connected, reporting
// through the callback, and gives back the failure that ended it.
using Sesion = std::function<asio::awaitable<Error>(Ctx, const AlEstado&)>;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual asio::awaitable<void> Run(Ctx ctx, AlEstado alEstado) = 0;
};

struct TipoImp {
  std::string_view id;
  std::string_view nombre;
  int puerto;  // the default port
};

// The seven printer types, in the order the user is offered them.
const std::array<TipoImp, 7>& tipos();
// The default port of a type id, 0 when unknown.
int puertoDefecto(std::string_view tipo);

// The error a printer's refusal of its access code is recognised by:
// "código de acceso incorrecto".
const Error& errCodigo();

// Checks the settings and builds the driver for their type. Errors:
// "falta la IP de la impresora", "faltan el número de serie o el código de
// acceso" (bambu), "tipo de impresora desconocido: %q".
Res<std::unique_ptr<Driver>> nuevoDriver(const ImpCfg& c);

// The status that stands for a failed read.
Estado offline(std::string error);

// The Spanish message the user reads for a failure ("" for none).
std::string mensajeError(const Error& err);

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

// The connection test: runs a driver for at most `limite` and returns the
// first status that is not offline; else the last offline status with its
// message as error, or the "no ha contestado" error.
struct Prueba {
  Estado estado;
  Error err;
};
asio::awaitable<Prueba> probar(Ctx ctx, ImpCfg c, Duracion limite = 15s);

}  // namespace fjdx
