#pragma once
// OctoPrint, read through its HTTP API with an API key ("X-Api-Key"): every
// 10 seconds the current job, then the temperatures.
//
// OctoPrint names its state in words; they are classified by prefix and
// substring. The driver remembers the word of its previous read (`previo`)
// so that a print that leaves the printing states short of 99.9 % counts as
// failed, and stays failed until OctoPrint reports something else.
#include "drivers/bucles.hpp"
#include "drivers/familia.hpp"

namespace fjdx {

// The answers of "/api/job" and "/api/printer" (null when that request
// failed: no temperatures) as an Estado, given the previous read's state
// word. Pure; never fails: missing or mistyped fields give zeros or "idle".
Estado desdeOctoprint(const Json& job, const Json& printer, std::string_view previo);

class octoprint : public Driver {
 public:
  // The family's row of the family table.
  static const Familia familia;

  explicit octoprint(const ImpCfg& c) : c(c) {}
  asio::awaitable<void> Run(Ctx ctx, AlEstado alEstado) override;
  // One read: the job, the temperatures (their failure only leaves them at
  // 0), then desdeOctoprint; a successful read updates `previo`. Errors:
  // "falta la clave API de OctoPrint (…)" without any request, transport,
  // "HTTP %d", a job answer that is not JSON.
  asio::awaitable<Res<Estado>> leer(Ctx ctx);

  TiemposSondeo tiempos;  // tests shorten them
  ImpCfg c;
  std::string previo;  // the state word of the previous successful read
};

}  // namespace fjdx
