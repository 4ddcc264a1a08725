#pragma once
// Elegoo printers that speak SDCP: JSON over a WebSocket at "/websocket"
// (port 3030), where every request names the printer's mainboard id. The id
// comes from the settings' serial number, else from the UDP identity probe
// on port 3000 of the printer's host, else from the first status message
// that carries it; once known it is kept for the driver's life.
#include <cstdint>

#include "comun/json.hpp"
#include "drivers/driver.hpp"

namespace fjdx {

// A Status object as an Estado. Pure; never fails: missing or mistyped
// values give zeros, empty texts or "idle". Ticks count milliseconds when
// the total is above 1,000,000, seconds otherwise.
Estado desdeElegoo(const Json& status);

// One status request for `mainboard`: compact JSON with its keys in byte
// order and a line feed; `id` is written as 16 lower-case hex digits and
// `segundos` (since 1970, UTC) as an integer.
std::string peticionElegoo(const std::string& mainboard, std::uint64_t id, std::int64_t segundos);

struct TiemposElegoo {
  Duracion latido = 10s;        // between "ping"-and-request pairs
  Duracion plazoLectura = 60s;  // a printer silent this long is taken as gone
  Duracion sondeo = 3s;         // the UDP identity probe's limit
};

class elegoo : public Driver {
 public:
  explicit elegoo(ImpCfg c) : c(std::move(c)) {}
  // The reconnect loop around `sesion`.
  asio::awaitable<void> Run(Ctx ctx, AlEstado alEstado) override;
  // One connection: learn the mainboard id if needed, dial, ask for the
  // status, then "ping" and ask again every `latido` while reading; returns
  // the failure that ended it (dial, read, time-out, close).
  asio::awaitable<Error> sesion(Ctx ctx, const AlEstado& alEstado);

  TiemposElegoo tiempos;  // tests shorten them
  TiemposReconexion reconexion;
  int puertoSondeo = 3000;  // where the identity probe goes; tests move it
  ImpCfg c;
  // Read by the keeper when it builds a request and written only by the
  // reading task; both run on the io thread, one at a time.
  std::string mainboard;
};

}  // namespace fjdx
