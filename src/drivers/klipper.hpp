#pragma once
// Klipper printers, read through Moonraker's HTTP API: one object query
// every 10 seconds, each answer mapped on its own (no state between reads).
#include "drivers/bucles.hpp"
#include "drivers/familia.hpp"

namespace fjdx {

// The "status" object of Moonraker's object query as an Estado. Pure; never
// fails: missing or mistyped fields give zeros, empty texts or "idle".
Estado desdeKlipper(const Json& status);

class klipper : public Driver {
 public:
  // The family's row of the family table.
  static const Familia familia;

  explicit klipper(const ImpCfg& c) : c(c) {}
  asio::awaitable<void> Run(Ctx ctx, AlEstado alEstado) override;
  // One read: the query, then desdeKlipper. Errors: transport, "HTTP %d",
  // an answer of the wrong shape, "respuesta de Moonraker vacía".
  asio::awaitable<Res<Estado>> leer(Ctx ctx);

  TiemposSondeo tiempos;  // tests shorten them
  ImpCfg c;
};

}  // namespace fjdx
