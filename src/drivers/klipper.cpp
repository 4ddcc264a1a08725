/*
 * Polls a Klipper printer through Moonraker and recognises one during the port scan. Run hands
 * leer to the shared polling loop; leer fetches the object query with getJSON, checks the nesting
 * of the reply and passes its inner status object to desdeKlipper, which keeps nothing between
 * reads. The family row at the end ties the recogniser, the form fields and the factory together.
 */
#include "drivers/klipper.hpp"

#include <cmath>

#include "comun/campos.hpp"
#include "comun/texto.hpp"
#include "drivers/mensajes.hpp"
#include "drivers/reconocer.hpp"
#include "drivers/getjson.hpp"

namespace fjdx {

Estado desdeKlipper(const Json& status) {
  const Json& ps = mapa(campo(status, "print_stats"));
  const Json& ds = mapa(campo(status, "display_status"));
  const Json& vs = mapa(campo(status, "virtual_sdcard"));
  const Json& info = mapa(campo(ps, "info"));

  Estado e;
  const std::string estado = str(campo(ps, "state"));
  if (estado == "printing") e.Estado = "printing";
  else if (estado == "paused") e.Estado = "paused";
  else if (estado == "complete") e.Estado = "finish";
  else if (estado == "cancelled" || estado == "error") e.Estado = "failed";
  else e.Estado = "idle";

  // The display's progress is preferred; a 0 there, which is also what a missing value gives,
  // falls back to the file's own progress.
  double p = num(campo(ds, "progress"));
  if (p == 0) p = num(campo(vs, "progress"));
  const double d = num(campo(ps, "print_duration"));

  e.Pct = e.Estado == "finish" ? 100 : limita(redondea(p * 100, 1));
  // No estimate until more than 1% is done: a tiny share would magnify every error, and a share of
  // 0 would divide by zero. With d = 1800 s and p = 0.25 the whole print is 7200 s, so 5400 s or
  // 90 minutes remain.
  if (e.Estado == "printing" && p > 0.01) {
    // The whole print estimated from the time so far and the share done,
    // less the time already spent.
    double min = std::round((d / p - d) / 60);
    // A share above 1 makes the remainder negative, so it is held at 0.
    e.Restante = min < 0 ? 0 : truncar(min);
  }
  e.Archivo = baseArchivo(str(campo(ps, "filename")));
  e.Capa = truncar(num(campo(info, "current_layer")));
  e.Capas = truncar(num(campo(info, "total_layer")));
  e.TBoq = redondea(num(campo(mapa(campo(status, "extruder")), "temperature")), 0);
  e.TCama = redondea(num(campo(mapa(campo(status, "heater_bed")), "temperature")), 0);
  // A cancelled print is "failed" too, but only the error state passes on its message.
  if (e.Estado == "failed" && estado == "error") e.Error = str(campo(ps, "message"));
  return e;
}

asio::awaitable<Res<Estado>> klipper::leer(Ctx ctx) {
  std::string url = "http://" + hostPuerto(c.IP, c.Puerto, 7125) +
                    "/printer/objects/query?print_stats&display_status&virtual_sdcard&extruder&heater_bed";
  std::map<std::string, std::string> cab;
  if (!c.APIKey.empty()) cab["X-Api-Key"] = c.APIKey;
  Json r;
  auto [estado, err] = co_await getJSON(ctx, url, cab, &r);
  if (err) co_return falla(err);
  // The answer must have the shape {"result": {"status": {...}}}; a value of
  // another type where an object belongs is an error, a missing one is empty.
  auto forma = [](const Json& v, const char* que) -> Error {
    if (v.is_null() || v.is_object()) return {};
    return Error::nuevo(std::string("respuesta de Moonraker inesperada: \"") + que +
                        "\" no es un objeto");
  };
  if (auto e = forma(r, "respuesta")) co_return falla(e);
  const Json& result = campo(r, "result");
  if (auto e = forma(result, "result")) co_return falla(e);
  const Json& status = campo(result, "status");
  if (auto e = forma(status, "status")) co_return falla(e);
  // The shape checks let null through, so a reply without "result" or "status" is caught here
  // instead of being mapped as an idle printer.
  if (status.is_null()) co_return falla("respuesta de Moonraker vacía");
  co_return desdeKlipper(status);
}

asio::awaitable<void> klipper::Run(Ctx ctx, AlEstado alEstado) {
  // The lambda holds this, so the driver must stay alive until the polling ends.
  Lectura lectura = [this](Ctx c) { return leer(c); };
  co_await sondeo(ctx, tiempos, std::move(alEstado), std::move(lectura));
}


namespace {

// Moonraker answers "/server/info" with a body that names klippy; its name
// comes from there, else from "/printer/info".
asio::awaitable<std::optional<Encontrada>> reconocerKlipper(Ctx ctx, const HostEscaneado& h,
                                                            const OpcionesReconocer& op) {
  // The first open port that answers as Moonraker decides; one that is closed, fails or answers
  // otherwise just passes the turn to the next.
  for (std::uint16_t p : h.puertos) {
    if (!h.abierto(p)) continue;
    RespuestaHTTP info = co_await getTexto(ctx, urlHost(h.host, p, "/server/info"), op.limitePeticion);
    if (info.estado != 200 || !contiene(info.cuerpo, "klippy")) continue;
    Encontrada e = registroEncontrada("klipper", h.host, "Impresora Klipper", h.puertoDeRegistro(p));
    if (std::string n = nombreEnRespuesta(info.cuerpo, true); !n.empty()) e.Nombre = n;
    RespuestaHTTP impresora = co_await getTexto(ctx, urlHost(h.host, p, "/printer/info"), op.limitePeticion);
    if (impresora.estado == 200) {
      std::string n = nombreEnRespuesta(impresora.cuerpo, true);
      // The second name counts only while the placeholder is still there, so a name from
      // "/server/info" is never replaced.
      if (!n.empty() && e.Nombre == "Impresora Klipper") e.Nombre = n;
    }
    co_return e;
  }
  co_return std::nullopt;
}

// 7125 has to stay first: the row's constructor refuses to compile when the first search port
// differs from the default one.
constexpr std::uint16_t kPuertosKlipper[] = {7125, 80, 4408};

constexpr CampoFormulario kCamposKlipper[] = {
    kCampoIP,
    {"puerto", {"Puerto", "Port"}, "7125"},
    {"apikey", {"Clave API (casi nunca hace falta)", "API key (hardly ever needed)"}, ""}};

Res<std::unique_ptr<Driver>> nuevoKlipper(const ImpCfg& c) {
  return std::make_unique<klipper>(c);
}

}  // namespace

// Turn 1 comes before OctoPrint's 2, so a host on port 80 that both recognisers would accept is
// reported as Klipper.
const Familia klipper::familia(
    "klipper",
    "Klipper / Moonraker (Snapmaker U1, Voron, Qidi, Sovol SV08, Elegoo Neptune 4, Creality con Klipper…)",
    7125, kCamposKlipper,
    {"La IP aparece en la pantalla de la impresora, o en la barra de direcciones del navegador cuando "
     "tienes abierto <b>Fluidd</b> o <b>Mainsail</b>. El puerto normal es <b>7125</b>; si solo tienes "
     "Fluidd o Mainsail prueba <b>80</b>, o <b>4408</b> en las Creality K1 con Klipper.",
     "The IP is on the printer's screen, or in the browser's address bar when <b>Fluidd</b> or "
     "<b>Mainsail</b> is open. The usual port is <b>7125</b>; with only Fluidd or Mainsail try "
     "<b>80</b>, or <b>4408</b> on Creality K1 printers with Klipper."},
    "", Busqueda(kPuertosKlipper, reconocerKlipper, 1), nuevoKlipper, mensajeError);

}  // namespace fjdx
