#pragma once
// Creality printers on their stock firmware: a WebSocket on port 9999 that
// pushes JSON objects, each with any subset of the printer's values. One
// connection is kept open; the values are merged as they come and every
// message that carries one of them is reported as a whole status.
#include "comun/json.hpp"
#include "drivers/bucles.hpp"
#include "drivers/familia.hpp"

namespace fjdx {

// The merged values as an Estado. Pure; never fails: missing or mistyped
// values give zeros, empty texts or "idle".
Estado desdeCreality(const Json& raw);

// The two messages the driver writes, each compact JSON with its keys in
// byte order and a line feed: the request for the whole parameter set, and
// the heartbeat carrying the local time `hora` ("2025-03-07 18:05:09").
std::string peticionParametros();
std::string latidoCreality(const std::string& hora);

// One message of the search's Creality probe: a JSON object with
// "printProgress", "nozzleTemp" or "model" fills e's name ("hostname"
// trimmed, else "Creality" and the model; never empty) and model, and is
// true; anything else leaves e and is false.
bool leerAvisoCreality(std::string_view mensaje, Encontrada& e);

struct TiemposCreality {
  Duracion latido = 10s;        // between heartbeats
  Duracion plazoLectura = 60s;  // a printer silent this long is taken as gone
};

class creality : public Driver {
 public:
  // The family's row of the family table.
  static const Familia familia;

  explicit creality(const ImpCfg& c) : c(c) {}
  // The reconnect loop around `sesion`; `raw` starts empty and lasts across
  // its sessions.
  asio::awaitable<void> Run(Ctx ctx, AlEstado alEstado) override;
  // One connection: dial, ask for the parameters, heartbeat while reading;
  // returns the failure that ended it (dial, read, time-out, close).
  asio::awaitable<Error> sesion(Ctx ctx, const AlEstado& alEstado);

  TiemposCreality tiempos;        // tests shorten them
  TiemposReconexion reconexion;
  ImpCfg c;
  Json raw = Json::object();  // the latest value of each tracked member
};

}  // namespace fjdx
