// What a scanned host answers, read as the search's identification does:
// the Moonraker "/server/info" body, the "/api/version" answer (body, Server
// and WWW-Authenticate headers, with the statuses 200 and 401) and a
// message of the Creality probe, each a part of the input in that order.
#include "comun.hpp"
#include "comun/texto.hpp"
#include "drivers/creality.hpp"
#include "drivers/reconocer.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  auto p = partes(texto(datos, n));
  p.resize(5);
  (void)nombreEnRespuesta(p[0], true);
  (void)nombreEnRespuesta(p[0], false);

  const std::string host = "192.0.2.7";
  for (int estado : {200, 401}) {
    RespuestaHTTP v;
    v.estado = estado;
    v.cuerpo = std::string(p[1]);
    v.cabeceras.emplace_back("Server", std::string(p[2]));
    v.cabeceras.emplace_back("WWW-Authenticate", std::string(p[3]));
    auto e = porVersion(v, host, 8080);
    if (estado == 401 && contiene(minusculas(p[3]), "digest")) EXIGIR(e && e->Tipo == "prusalink");
    if (!e) continue;
    EXIGIR(e->Tipo == "prusalink" || e->Tipo == "octoprint");
    EXIGIR(e->IP == host && e->Puerto == 8080 && !e->Nombre.empty());
  }

  Encontrada e;
  e.Tipo = "creality";
  e.Nombre = "Creality (K1/K2/Ender-3 V3)";
  const Encontrada antes = e;
  if (!leerAvisoCreality(p[4], e)) EXIGIR(e == antes);
  else EXIGIR(!e.Nombre.empty());  // a found printer always has a name to show
  return 0;
}
