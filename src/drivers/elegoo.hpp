#pragma once
// Elegoo printers that speak SDCP: JSON over a WebSocket at "/websocket"
// (port 3030), where every request names the printer's mainboard id. The id
// comes from the settings' serial number, else from the UDP identity probe
// on port 3000 of the printer's host, else from the first status message
// that carries it; once known it is kept for the driver's life.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "comun/json.hpp"
#include "drivers/bucles.hpp"
#include "drivers/familia.hpp"

namespace fjdx {

// A Status object as an Estado. Pure; never fails: missing or mistyped
// values give zeros, empty texts or "idle". Ticks count milliseconds when
// the total is above 1,000,000, seconds otherwise.
Estado desdeElegoo(const Json& status);

// One status request for `mainboard`: compact JSON with its keys in byte
// order and a line feed; `id` is written as 16 lower-case hex digits and
// `segundos` (since 1970, UTC) as an integer.
std::string peticionElegoo(const std::string& mainboard, std::uint64_t id, std::int64_t segundos);

// The SDCP identity probe: the 6 bytes "M99999" sent over UDP make a printer
// reply with a JSON object whose "Data" names its address, mainboard id, name
// and model.
// Sends the probe to `destino` ("host:port", the host an IPv4 address or
// name) and gathers the replies' "Data" objects (an empty object for a reply
// without one) for at most `limite`. A reply that is not a JSON object is
// ignored; an empty "MainboardIP" is filled with the sender's address. Only a
// target containing "255.255.255.255" listens for the whole limit; any other
// returns at its first valid reply. An empty list with no error means nobody
// answered in time. Errors: the socket cannot be opened, the target does not
// resolve, or the datagram cannot be sent.
asio::awaitable<Res<std::vector<Json>>> elegooPreguntar(Ctx ctx, std::string destino,
                                                        std::chrono::steady_clock::duration limite);

struct TiemposElegoo {
  Duracion latido = 10s;        // between "ping"-and-request pairs
  Duracion plazoLectura = 60s;  // a printer silent this long is taken as gone
  Duracion sondeo = 3s;         // the UDP identity probe's limit
};

class elegoo : public Driver {
 public:
  // The family's row of the family table.
  static const Familia familia;

  explicit elegoo(const ImpCfg& c) : c(c) {}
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
