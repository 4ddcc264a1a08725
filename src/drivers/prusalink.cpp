/*
 * Reads a Prusa printer over HTTP and turns the answers into an Estado. Run hands leer to sondeo
 * as the reading to repeat. Each leer asks for the status through get and maps its state word with
 * estadoPrusa. Only a state that has a job leads to a second request, before desdePrusa builds the
 * result from both answers. The Digest object is the one thing here that get keeps from one
 * request to the next.
 */
#include "drivers/prusalink.hpp"

#include <cmath>

#include "comun/texto.hpp"
#include "comun/campos.hpp"
#include "drivers/mensajes.hpp"
#include "drivers/reconocer.hpp"
#include "drivers/getjson.hpp"

namespace fjdx {

namespace {

// The word is upper-cased first, so "Printing" and "PRINTING" match alike. A word not listed here,
// an empty one included, counts as idle.
std::string estadoPrusa(std::string_view s) {
  const std::string m = mayusculas(s);
  if (m == "PRINTING") return "printing";
  if (m == "PAUSED" || m == "ATTENTION") return "paused";
  if (m == "FINISHED") return "finish";
  if (m == "STOPPED" || m == "ERROR") return "failed";
  return "idle";
}

// Takes the mapped word, so "finish" and not "FINISHED". It is asked twice, by leer before
// requesting the job and by desdePrusa before reading the file name.
bool tieneTrabajo(const std::string& estado) {
  return estado == "printing" || estado == "paused" || estado == "finish";
}

}  // namespace

Estado desdePrusa(const Json& status, const Json& job) {
  const Json& p = mapa(campo(status, "printer"));
  const Json& j = mapa(campo(status, "job"));
  Estado e;
  e.Estado = estadoPrusa(str(campo(p, "state")));
  // A finished print shows 100 even when the answer has no job object left to give a progress.
  e.Pct = e.Estado == "finish" ? 100 : limita(num(campo(j, "progress")));
  // Divided by 60 before rounding, halves going up: 150 gives 2.5 and so 3, while 80 gives 1.
  e.Restante = truncar(std::round(num(campo(j, "time_remaining")) / 60));
  e.TBoq = redondea(num(campo(p, "temp_nozzle")), 0);
  e.TCama = redondea(num(campo(p, "temp_bed")), 0);
  if (tieneTrabajo(e.Estado)) {
    const Json& f = mapa(campo(job, "file"));
    e.Archivo = str(campo(f, "display_name"));
    if (e.Archivo.empty()) e.Archivo = str(campo(f, "name"));
  }
  return e;
}

asio::awaitable<Error> prusalink::get(Ctx ctx, std::string ruta, Json* destino) {
  const std::string url = "http://" + hostPuerto(c.IP, c.Puerto, 80) + ruta;
  if (!c.APIKey.empty() && c.Clave.empty()) {
    std::map<std::string, std::string> cab;
    cab["X-Api-Key"] = c.APIKey;  // (built apart: g++ 12 miscompiles a braced map in a co_await)
    auto [estado, err] = co_await getJSON(ctx, url, std::move(cab), destino);
    co_return err;
  }
  if (!dg) dg = std::make_shared<digest>(c.Usuario, c.Clave);
  auto cuerpo = co_await dg->get(ctx, url);
  if (!cuerpo) co_return cuerpo.error();
  // With a null destino the body is not parsed, so a body that is not JSON is no error then.
  if (destino && !cuerpo->empty()) {
    auto j = leerJSON(*cuerpo);
    if (!j) co_return j.error();
    *destino = std::move(*j);
  }
  co_return Error();
}

asio::awaitable<Res<Estado>> prusalink::leer(Ctx ctx) {
  Json status;
  if (Error err = co_await get(ctx, "/api/v1/status", &status)) co_return falla(err);
  // Worked out here only to decide on the second request; desdePrusa derives it again from the
  // same status, so the two agree.
  const std::string estado = estadoPrusa(str(campo(mapa(campo(status, "printer")), "state")));
  Json job;
  if (tieneTrabajo(estado)) {
    // The file name is a nicety: a failed job request leaves it empty.
    Error err = co_await get(ctx, "/api/v1/job", &job);
    // Drops whatever the failed request left in job, so desdePrusa finds no file in it.
    if (err) job = Json();
  }
  co_return desdePrusa(status, job);
}

asio::awaitable<void> prusalink::Run(Ctx ctx, AlEstado alEstado) {
  // Captures this, so the driver must outlive the loop. Inside the lambda, c is the context and
  // hides the settings member.
  Lectura lectura = [this](Ctx c) { return leer(c); };
  co_await sondeo(ctx, tiempos, std::move(alEstado), std::move(lectura));
}


namespace {

constexpr std::uint16_t kPuertosPrusa[] = {80, 5000};

constexpr CampoFormulario kCamposPrusa[] = {
    kCampoIP,
    {"clave", {"Contraseña de PrusaLink", "PrusaLink password"}, ""},
    {"usuario", {"Usuario", "User"}, "maker"},
    {"apikey", {"Clave API (solo Prusa MK3 con Raspberry)", "API key (only Prusa MK3 with a Raspberry Pi)"}, ""}};

Res<std::unique_ptr<Driver>> nuevoPrusa(const ImpCfg& c) {
  return std::make_unique<prusalink>(c);
}

}  // namespace

// Recognised together with OctoPrint, on the same web ports.
const Familia prusalink::familia(
    "prusalink", "Prusa con PrusaLink (MK4, MK4S, MK3.9, Core One, XL, MINI+)", 80, kCamposPrusa,
    {"La IP está en <b>Ajustes › Red</b>. El usuario (normalmente <b>maker</b>) y la contraseña, en "
     "<b>Ajustes › Red › PrusaLink</b>. Las MK3 con Raspberry usan la clave API en su lugar.",
     "The IP is under <b>Settings › Network</b>. The user (normally <b>maker</b>) and the password are "
     "under <b>Settings › Network › PrusaLink</b>. MK3 printers with a Raspberry Pi use the API key "
     "instead."},
    "Te falta la contraseña de PrusaLink: pantalla de la impresora › Ajustes › Red › PrusaLink.",
    Busqueda(kPuertosPrusa, reconocerWeb, 2), nuevoPrusa, mensajeError);

}  // namespace fjdx
