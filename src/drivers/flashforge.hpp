#pragma once
// Flashforge printers in their local-network mode: every 10 seconds one POST
// to "/detail" (port 8898 by default) with the serial number and the check
// code, and the "detail" object of the reply mapped on its own (no state
// between reads).
#include "drivers/bucles.hpp"
#include "drivers/familia.hpp"

namespace fjdx {

// The "detail" object of the reply as an Estado. Pure; never fails: missing
// or mistyped fields give zeros, empty texts or "idle".
Estado desdeFlashforge(const Json& detail);

// The status fields of a reply: its "detail" object, or the reply itself on
// firmware that puts them at the top level.
const Json& detalleFlashforge(const Json& respuesta);

class flashforge : public Driver {
 public:
  // The family's row of the family table.
  static const Familia familia;

  explicit flashforge(const ImpCfg& c) : c(c) {}
  asio::awaitable<void> Run(Ctx ctx, AlEstado alEstado) override;
  // One read. Errors: the missing-settings text (no request made), transport,
  // a reply that is not a JSON object (whatever its HTTP status, only the
  // reply's "code" decides), "la impresora dice: %s (…)" for a non-zero code.
  asio::awaitable<Res<Estado>> leer(Ctx ctx);

  TiemposSondeo tiempos;  // tests shorten them
  ImpCfg c;
};

}  // namespace fjdx
