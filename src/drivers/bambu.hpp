#pragma once
// Bambu Lab printers in LAN mode: one MQTT session over TLS with the broker
// on the printer (user "bblp", the access code as password). The driver asks
// for the full status, merges the partial reports that follow into `raw`,
// and sends a status for every report. A keeper pings every 30 seconds and
// asks for the full status again every 5 minutes. A failed session is
// reported offline and retried with the growing delay of the reconnect loop.
#include "drivers/bucles.hpp"
#include "drivers/familia.hpp"
#include "mqtt/mqtt.hpp"

namespace fjdx {

// The merged "print" report as an Estado. Pure; never fails: missing or
// mistyped fields give zeros, empty texts or "idle". The nozzle temperature
// is the active nozzle's on printers that report two.
Estado desdeBambu(const Json& raw);

// Whether some report has given the printer's state ("gcode_state"). P1 and
// A1 printers send only what changed, so a partial report can come before
// the full one; until the state is known no status is sent.
bool estadoConocidoBambu(const Json& raw);

// The user's message for a failed session: the access-code advice for
// errCodigo, the LAN-mode advice for a refused connection, else mensajeError.
std::string mensajeErrorBambu(const Error& err);

// The full-status request, 79 bytes.
std::string_view pushall();

// Merges a report's "print" object into `raw`, key by key (a key present
// replaces the remembered value whole). False, with `raw` untouched, when
// the payload is not a JSON object with a "print" object. A printer sends
// about a hundred keys; one that keeps sending new ones cannot grow `raw`
// past kMaxClavesBambu: the memory then starts again from the report.
inline constexpr std::size_t kMaxClavesBambu = 1024;
bool mezclarBambu(Json& raw, std::string_view carga);

struct TiemposBambu {
  Duracion ping = 30s;
  Duracion pushall = 300s;
  Duracion conexion = 10s;
  TiemposMQTT mqtt;
  TiemposReconexion reconexion;
};

class bambu : public Driver {
 public:
  // The family's row of the family table.
  static const Familia familia;

  explicit bambu(const ImpCfg& c) : c(c) {}
  asio::awaitable<void> Run(Ctx ctx, AlEstado alEstado) override;
  // One session: connect, subscribe, ask, listen until it fails.
  asio::awaitable<Error> sesion(Ctx ctx, const AlEstado& alEstado);

  // "device/<SERIAL>/report" and "…/request", the serial trimmed and in upper case.
  std::string temaInforme() const;
  std::string temaPeticion() const;

  TiemposBambu tiempos;  // tests shorten them
  ImpCfg c;
  Json raw = Json::object();
};

}  // namespace fjdx
