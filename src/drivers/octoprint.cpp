/*
 * Polls OctoPrint for the current job and the temperatures and turns both replies into one status.
 * Run drives leer through the shared polling loop, and leer passes the two JSON values to
 * desdeOctoprint together with the state of the last successful read. That remembered state is
 * what tells a print that stopped short from a printer that was idle all along.
 */
#include "drivers/octoprint.hpp"

#include <cmath>

#include "comun/texto.hpp"
#include "comun/campos.hpp"
#include "drivers/mensajes.hpp"
#include "drivers/reconocer.hpp"
#include "drivers/getjson.hpp"

namespace fjdx {

Estado desdeOctoprint(const Json& job, const Json& printer, std::string_view previo) {
  const std::string s = minusculas(str(campo(job, "state")));
  const Json& progreso = mapa(campo(job, "progress"));
  const double f = num(campo(progreso, "completion"));

  Estado e;
  // States are matched by how they begin, so text after the word does not matter.
  if (empiezaPor(s, "printing") || empiezaPor(s, "starting") || empiezaPor(s, "finishing") ||
      empiezaPor(s, "resuming")) {
    e.Estado = "printing";
  } else if (empiezaPor(s, "paus")) {
    e.Estado = "paused";
  } else if (contiene(s, "error")) {
    // Tested before the offline case, so a text like "offline after error" counts as failed, not
    // idle.
    e.Estado = "failed";
    e.Error = str(campo(job, "error"));
  } else if (empiezaPor(s, "offline") || empiezaPor(s, "closed")) {
    e.Estado = "idle";
    e.Error = "OctoPrint no está conectado a la impresora";
  } else if (empiezaPor(s, "cancel")) {
    e.Estado = "failed";
  } else if (f >= 99.9) {
    // Only texts that no case above took get here. Completion is already in per cent, so 99.9
    // means practically done.
    e.Estado = "finish";
  } else if (previo == "printing" || previo == "failed") {
    // Out of the printing states without finishing: the print stopped short.
    e.Estado = "failed";
  } else {
    e.Estado = "idle";
  }

  e.Pct = e.Estado == "finish" ? 100 : limita(redondea(f, 1));
  // The time left comes in seconds: 5400 gives 90 minutes.
  e.Restante = truncar(std::round(num(campo(progreso, "printTimeLeft")) / 60));
  e.Archivo = str(campo(mapa(campo(mapa(campo(job, "job")), "file")), "name"));
  const Json& t = mapa(campo(printer, "temperature"));
  e.TBoq = redondea(num(campo(mapa(campo(t, "tool0")), "actual")), 0);
  e.TCama = redondea(num(campo(mapa(campo(t, "bed")), "actual")), 0);
  return e;
}

asio::awaitable<Res<Estado>> octoprint::leer(Ctx ctx) {
  // Without a key no request is made at all.
  if (c.APIKey.empty())
    co_return falla("falta la clave API de OctoPrint (Ajustes › Application Keys o API)");
  const std::string base = "http://" + hostPuerto(c.IP, c.Puerto, 80);
  std::map<std::string, std::string> cab;
  cab["X-Api-Key"] = c.APIKey;
  Json job;
  auto [estado, err] = co_await getJSON(ctx, base + "/api/job", cab, &job);
  if (err) co_return falla(err);
  Json printer;
  // The temperatures are extra: whatever goes wrong, the job still counts.
  auto [estadoT, errT] = co_await getJSON(ctx, base + "/api/printer?exclude=sd,state", cab, &printer);
  // An empty value makes both temperatures 0 instead of failing the read.
  if (errT) printer = Json();
  Estado e = desdeOctoprint(job, printer, previo);
  // Stored only after the job was read, so a failed poll in mid-print does not forget "printing".
  // A stop at 40% gives "failed", and feeding that back keeps it failed on later idle polls.
  previo = e.Estado;
  co_return e;
}

asio::awaitable<void> octoprint::Run(Ctx ctx, AlEstado alEstado) {
  Lectura lectura = [this](Ctx c) { return leer(c); };
  co_await sondeo(ctx, tiempos, std::move(alEstado), std::move(lectura));
}


namespace {

// The default port, 80, must come first, or the row below does not compile.
constexpr std::uint16_t kPuertosOcto[] = {80, 5000};

constexpr CampoFormulario kCamposOcto[] = {
    kCampoIP, {"puerto", {"Puerto", "Port"}, "80"}, {"apikey", {"Clave API", "API key"}, ""}};

Res<std::unique_ptr<Driver>> nuevoOcto(const ImpCfg& c) {
  return std::make_unique<octoprint>(c);
}

}  // namespace

// Recognised together with PrusaLink, on the same web ports.
const Familia octoprint::familia(
    "octoprint", "OctoPrint (cualquier impresora conectada a un OctoPi)", 80, kCamposOcto,
    {"La IP del OctoPi y una clave API creada en OctoPrint, en <b>Ajustes › Application Keys</b>, para "
     "«Forjadex».",
     "The IP of the OctoPi, and an API key created in OctoPrint under <b>Settings › Application Keys</b> "
     "for «Forjadex»."},
    "Te falta la clave API: en OctoPrint › Ajustes › Application Keys.",
    Busqueda(kPuertosOcto, reconocerWeb, 2), nuevoOcto, mensajeError);

}  // namespace fjdx
