#pragma once
// The contract of a printer driver and the driver factory.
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

#include <chrono>
#include <functional>
#include <memory>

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

// Checks the settings and builds the driver of their family (the row of the
// family table, drivers/familia.hpp, whose id is the settings' type). Errors:
// "falta la IP de la impresora", "tipo de impresora desconocido: %q", and the
// family's own ("faltan el número de serie o el código de acceso" for Bambu
// Lab).
Res<std::unique_ptr<Driver>> nuevoDriver(const ImpCfg& c);

}  // namespace fjdx
