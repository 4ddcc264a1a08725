#pragma once
// Prusa printers, read through PrusaLink's HTTP API: the status every 10
// seconds and, while a job is on (printing, paused, finished), the job's file
// name.
//
// Authentication, chosen per request from the settings: HTTP Digest (user
// `Usuario`, "maker" when empty; password `Clave`) when there is no API key or
// there is a password; the "X-Api-Key" header only when there is an API key
// and no password. The Digest state `dg` is made on the first Digest request
// and kept for the driver's life, so later polls reuse the challenge.
#include <memory>

#include "digest/digest.hpp"
#include "drivers/bucles.hpp"
#include "drivers/familia.hpp"

namespace fjdx {

// PrusaLink's status answer (and, when the state has a job, the job answer)
// as an Estado. Pure; never fails: missing or mistyped fields give zeros,
// empty texts or "idle". The job answer is read only for the printing,
// paused and finished states.
Estado desdePrusa(const Json& status, const Json& job = Json());

class prusalink : public Driver {
 public:
  // The family's row of the family table.
  static const Familia familia;

  explicit prusalink(const ImpCfg& c) : c(c) {}
  asio::awaitable<void> Run(Ctx ctx, AlEstado alEstado) override;
  // One read: the status, the job when there is one, then desdePrusa.
  // Errors: transport, "HTTP %d" (wrong credentials: "HTTP 401"), an answer
  // that is not JSON. A failed job request only leaves the file name empty.
  asio::awaitable<Res<Estado>> leer(Ctx ctx);
  // One authorised GET of `ruta`, its JSON body decoded into *destino when
  // given and not empty (a 204 leaves it untouched).
  asio::awaitable<Error> get(Ctx ctx, std::string ruta, Json* destino);

  TiemposSondeo tiempos;  // tests shorten them
  ImpCfg c;
  std::shared_ptr<digest> dg;  // absent until the first Digest request
};

}  // namespace fjdx
