#include "drivers/klipper.hpp"

#include <cmath>

#include "drivers/campos.hpp"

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

  double p = num(campo(ds, "progress"));
  if (p == 0) p = num(campo(vs, "progress"));
  const double d = num(campo(ps, "print_duration"));

  e.Pct = e.Estado == "finish" ? 100 : limita(redondea(p * 100, 1));
  if (e.Estado == "printing" && p > 0.01) {
    // The whole print estimated from the time so far and the share done,
    // less the time already spent.
    double min = std::round((d / p - d) / 60);
    e.Restante = min < 0 ? 0 : truncar(min);
  }
  e.Archivo = baseArchivo(str(campo(ps, "filename")));
  e.Capa = truncar(num(campo(info, "current_layer")));
  e.Capas = truncar(num(campo(info, "total_layer")));
  e.TBoq = redondea(num(campo(mapa(campo(status, "extruder")), "temperature")), 0);
  e.TCama = redondea(num(campo(mapa(campo(status, "heater_bed")), "temperature")), 0);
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
  if (status.is_null()) co_return falla("respuesta de Moonraker vacía");
  co_return desdeKlipper(status);
}

asio::awaitable<void> klipper::Run(Ctx ctx, AlEstado alEstado) {
  Lectura lectura = [this](Ctx c) { return leer(c); };
  co_await sondeo(ctx, tiempos, std::move(alEstado), std::move(lectura));
}

}  // namespace fjdx
