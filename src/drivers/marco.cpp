// The printer type table, the driver factory and the user's failure messages.

#include "comun/texto.hpp"
#include "drivers/bambu.hpp"
#include "drivers/creality.hpp"
#include "drivers/driver.hpp"
#include "drivers/elegoo.hpp"
#include "drivers/flashforge.hpp"
#include "drivers/klipper.hpp"
#include "drivers/octoprint.hpp"
#include "drivers/prusalink.hpp"

namespace fjdx {

const std::array<TipoImp, 7>& tipos() {
  static const std::array<TipoImp, 7> t{{
      {"bambu", "Bambu Lab (X1, P1P, P1S, P2S, A1, A1 mini, H2D)", 8883},
      {"prusalink", "Prusa con PrusaLink (MK4, MK4S, MK3.9, Core One, XL, MINI+)", 80},
      {"klipper",
       "Klipper / Moonraker (Snapmaker U1, Voron, Qidi, Sovol SV08, Elegoo Neptune 4, Creality con "
       "Klipper…)",
       7125},
      {"creality", "Creality de serie (K1, K1C, K1 Max, K2 Plus, Ender-3 V3, Hi) · beta", 9999},
      {"elegoo", "Elegoo Centauri Carbon y resina SDCP (Saturn 4 Ultra, Mars 5 Ultra) · beta", 3030},
      {"flashforge", "Flashforge Adventurer 5M / 5M Pro · beta", 8898},
      {"octoprint", "OctoPrint (cualquier impresora conectada a un OctoPi)", 80},
  }};
  return t;
}

int puertoDefecto(std::string_view tipo) {
  for (const auto& t : tipos())
    if (t.id == tipo) return t.puerto;
  return 0;
}

const Error& errCodigo() {
  static const Error e = Error::nuevo("código de acceso incorrecto");
  return e;
}

Estado offline(std::string error) {
  Estado e;
  e.Estado = "offline";
  e.Error = std::move(error);
  return e;
}

Res<std::unique_ptr<Driver>> nuevoDriver(const ImpCfg& c) {
  if (recortar(c.IP).empty()) return falla("falta la IP de la impresora");
  if (puertoDefecto(c.Tipo) == 0) return falla("tipo de impresora desconocido: " + cita(c.Tipo));
  if (c.Tipo == "bambu" && (c.Serie.empty() || c.Codigo.empty()))
    return falla("faltan el número de serie o el código de acceso");
  if (c.Tipo == "bambu") return std::make_unique<bambu>(c);
  if (c.Tipo == "klipper") return std::make_unique<klipper>(c);
  if (c.Tipo == "prusalink") return std::make_unique<prusalink>(c);
  if (c.Tipo == "octoprint") return std::make_unique<octoprint>(c);
  if (c.Tipo == "flashforge") return std::make_unique<flashforge>(c);
  if (c.Tipo == "creality") return std::make_unique<creality>(c);
  if (c.Tipo == "elegoo") return std::make_unique<elegoo>(c);
  return falla("tipo de impresora desconocido: " + cita(c.Tipo));
}

std::string mensajeError(const Error& err) {
  if (!err) return "";
  const std::string& t = err.texto();
  const Fallo f = err.fallo();
  const int http = err.estadoHttp();
  if (err.es(errCodigo()) || http == 401 || http == 403)
    return "La impresora no acepta la contraseña, el código o la clave API. Revísalos.";
  if (f == Fallo::rechazada || contiene(t, "connection refused"))
    return "La impresora responde pero no en ese puerto. ¿Es el tipo correcto?";
  if (f == Fallo::inalcanzable || f == Fallo::agotado || f == Fallo::plazo ||
      f == Fallo::limiteCliente || contiene(t, "no route to host") || contiene(t, "i/o timeout") ||
      contiene(t, "deadline exceeded") || contiene(t, "Client.Timeout"))
    return "No llego a la impresora. ¿Está encendida y en la misma red que este equipo? Revisa la IP.";
  if (http == 404)
    return "La impresora responde pero no reconoce la petición. ¿Es el tipo correcto?";
  // A transport's own words ("read: EOF") would mean nothing to the user.
  if (f == Fallo::cerrada)
    return "La impresora cortó la conexión. Si pasa a menudo, reiníciala o revisa la red.";
  return t;
}

}  // namespace fjdx
