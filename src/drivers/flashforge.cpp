#include "drivers/flashforge.hpp"

#include <cmath>

#include "comun/texto.hpp"
#include "comun/campos.hpp"
#include "drivers/mensajes.hpp"
#include "drivers/reconocer.hpp"
#include "red/http.hpp"

namespace fjdx {

Estado desdeFlashforge(const Json& d) {
  const Json& detail = mapa(d);
  const std::string s = minusculas(str(campo(detail, "status")));
  Estado e;
  if (s == "printing" || s == "heating") e.Estado = "printing";
  else if (s == "pausing" || s == "paused" || s == "pause") e.Estado = "paused";
  else if (s == "completed") e.Estado = "finish";
  else if (s == "cancel" || s == "error") e.Estado = "failed";
  else e.Estado = "idle";

  // The printer reports a fraction on some firmware and per cent on others.
  double p = num(campo(detail, "printProgress"));
  if (p <= 1) p *= 100;
  e.Pct = limita(redondea(p, 1));
  e.Restante = truncar(std::round(num(campo(detail, "estimatedTime")) / 60));
  e.Archivo = baseArchivo(str(campo(detail, "printFileName")));
  e.Capa = truncar(num(campo(detail, "printLayer")));
  e.Capas = truncar(num(campo(detail, "targetPrintLayer")));
  e.TBoq = redondea(num(campo(detail, "rightTemp")), 0);
  e.TCama = redondea(num(campo(detail, "platTemp")), 0);
  if (e.Estado == "finish") {
    e.Pct = 100;
    e.Restante = 0;
  }
  if (s == "error") e.Error = str(campo(detail, "errorCode"));
  return e;
}

const Json& detalleFlashforge(const Json& respuesta) {
  const Json& d = campo(respuesta, "detail");
  return d.is_object() ? d : mapa(respuesta);
}

namespace {

// The POST to "/detail": the check code and the serial number as compact
// JSON, in this order.
PeticionHTTP peticionDetalle(const ImpCfg& c) {
  PeticionHTTP p;
  p.metodo = "POST";
  p.url = "http://" + hostPuerto(c.IP, c.Puerto, 8898) + "/detail";
  p.cabeceras = {{"Content-Type", "application/json"}};
  p.cuerpo = aTexto(JsonO{{"checkCode", c.Codigo}, {"serialNumber", c.Serie}});
  return p;
}

}  // namespace

asio::awaitable<Res<Estado>> flashforge::leer(Ctx ctx) {
  if (c.Serie.empty() || c.Codigo.empty())
    co_return falla(
        "faltan el número de serie y el código de comprobación (pantalla › Ajustes › Red, «Modo "
        "solo LAN»)");
  // The status is asked with a POST, which must not be sent again should the
  // printer have closed a kept connection under it: each poll gets a
  // connection of its own, as before the printers' client kept them.
  static const ClienteHTTP sinReuso(clienteHTTP().limite(), 4 * 1024 * 1024);
  auto r = co_await sinReuso.hacer(ctx, peticionDetalle(c));
  if (!r) co_return falla(r.error());
  // Whatever the HTTP status: the printer explains itself in "code".
  auto j = leerValor(r->cuerpo);
  if (!j) co_return falla(j.error());
  if (!j->is_object()) co_return falla("respuesta de la impresora inesperada: no es un objeto JSON");
  if (num(campo(*j, "code")) != 0)
    co_return falla("la impresora dice: " + acotar(str(campo(*j, "message"))) +
                    " (revisa el número de serie y el código)");
  co_return desdeFlashforge(detalleFlashforge(*j));
}

asio::awaitable<void> flashforge::Run(Ctx ctx, AlEstado alEstado) {
  Lectura lectura = [this](Ctx c) { return leer(c); };
  co_await sondeo(ctx, tiempos, std::move(alEstado), std::move(lectura));
}


namespace {

// Nothing else listens on its port: an open port decides.
asio::awaitable<std::optional<Encontrada>> reconocerFlashforge(Ctx, const HostEscaneado& h,
                                                               const OpcionesReconocer&) {
  const std::uint16_t p = primeroAbierto(h);
  if (p == 0) co_return std::nullopt;
  co_return registroEncontrada("flashforge", h.host, "Flashforge", h.puertoDeRegistro(p));
}

constexpr std::uint16_t kPuertosFlashforge[] = {8898};

constexpr CampoFormulario kCamposFlashforge[] = {
    kCampoIP, kCampoSerie, {"codigo", {"Código de comprobación", "Check code"}, "12345678"}};

Res<std::unique_ptr<Driver>> nuevoFlashforge(const ImpCfg& c) {
  return std::make_unique<flashforge>(c);
}

}  // namespace

const Familia flashforge::familia(
    "flashforge", "Flashforge Adventurer 5M / 5M Pro · beta", 8898, kCamposFlashforge,
    {"Activa el <b>Modo solo LAN</b> en <b>Ajustes › Red</b> para ver la IP y el código de "
     "comprobación. El número de serie está en <b>Ajustes › Acerca de</b>. En pruebas.",
     "Turn on <b>LAN Only Mode</b> under <b>Settings › Network</b> to see the IP and the check code. "
     "The serial number is under <b>Settings › About</b>. In testing."},
    "Te faltan el número de serie y el código: pantalla › Ajustes › Red, activa «Modo solo LAN».",
    Busqueda(kPuertosFlashforge, reconocerFlashforge, 4), nuevoFlashforge, mensajeError);

}  // namespace fjdx
