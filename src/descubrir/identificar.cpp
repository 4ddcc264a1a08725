// Identification of a scanned host. Each family is recognised by what only
// it answers; a host with several services is reported once, as the first
// family of the order below that it matches.
#include "descubrir/identificar.hpp"

#include <algorithm>
#include <array>

#include "comun/texto.hpp"
#include "drivers/campos.hpp"
#include "red/ws.hpp"

namespace fjdx {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxTexto = 256 * 1024;

const char* const kNotaPrusa =
    "Te falta la contraseña de PrusaLink: pantalla de la impresora › Ajustes › Red › PrusaLink.";
const char* const kNotaOcto = "Te falta la clave API: en OctoPrint › Ajustes › Application Keys.";
const char* const kNotaFlashforge =
    "Te faltan el número de serie y el código: pantalla › Ajustes › Red, activa «Modo solo LAN».";

bool tiene(const std::vector<std::uint16_t>& abiertos, std::uint16_t p) {
  return std::ranges::find(abiertos, p) != abiertos.end();
}

std::string url(const std::string& host, std::uint16_t puerto, std::string_view ruta) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + h + ":" + std::to_string(puerto) + std::string(ruta);
}

Encontrada registro(std::string tipo, const std::string& host, std::string nombre, int puerto = 0,
                    std::string nota = "") {
  Encontrada e;
  e.Tipo = std::move(tipo);
  e.IP = host;
  e.Nombre = std::move(nombre);
  e.Puerto = puerto;
  e.Nota = std::move(nota);
  return e;
}

asio::awaitable<std::optional<Encontrada>> klipper(Ctx ctx, const std::string& host,
                                                   const std::vector<std::uint16_t>& abiertos,
                                                   const OpcionesBusqueda& op) {
  const auto& ps = op.puertos;
  const std::array<std::uint16_t, 3> orden = {ps.moonraker, ps.web, ps.moonraker2};
  for (std::uint16_t p : orden) {
    if (!tiene(abiertos, p)) continue;
    RespuestaHTTP info = co_await getTexto(ctx, url(host, p, "/server/info"), op.limitePeticion);
    if (info.estado != 200 || !contiene(info.cuerpo, "klippy")) continue;
    Encontrada e = registro("klipper", host, "Impresora Klipper", p == ps.moonraker ? 0 : p);
    if (std::string n = nombreEnRespuesta(info.cuerpo, true); !n.empty()) e.Nombre = n;
    RespuestaHTTP impresora = co_await getTexto(ctx, url(host, p, "/printer/info"), op.limitePeticion);
    if (impresora.estado == 200) {
      std::string n = nombreEnRespuesta(impresora.cuerpo, true);
      if (!n.empty() && e.Nombre == "Impresora Klipper") e.Nombre = n;
    }
    co_return e;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Encontrada>> prusaOcto(Ctx ctx, const std::string& host,
                                                     const std::vector<std::uint16_t>& abiertos,
                                                     const OpcionesBusqueda& op) {
  const auto& ps = op.puertos;
  const std::array<std::uint16_t, 2> orden = {ps.web, ps.octoprint};
  for (std::uint16_t p : orden) {
    if (!tiene(abiertos, p)) continue;
    const int puerto = p == ps.web ? 0 : p;
    RespuestaHTTP v = co_await getTexto(ctx, url(host, p, "/api/version"), op.limitePeticion);
    if (auto e = porVersion(v, host, puerto)) co_return e;
    RespuestaHTTP raiz = co_await getTexto(ctx, url(host, p, "/"), op.limitePeticion);
    if (raiz.estado > 0 && contiene(minusculas(raiz.cuerpo), "octoprint"))
      co_return registro("octoprint", host, "OctoPrint", puerto, kNotaOcto);
  }
  co_return std::nullopt;
}

}  // namespace

std::string nombreEnRespuesta(std::string_view cuerpo, bool enResult) {
  auto j = leerJSON(cuerpo);
  if (!j || !j->is_object()) return "";
  const Json& o = enResult ? mapa(campo(*j, "result")) : *j;
  return str(campo(o, "hostname"));
}

std::optional<Encontrada> porVersion(const RespuestaHTTP& v, const std::string& host, int puerto) {
  const std::string cuerpo = minusculas(v.cuerpo);
  const std::string servidor = minusculas(v.cabecera("Server"));
  const std::string reto = minusculas(v.cabecera("WWW-Authenticate"));
  // A PrusaLink printer refuses the question without its password, but its
  // Digest challenge already tells what it is.
  if (contiene(cuerpo, "prusalink") || contiene(servidor, "prusalink") ||
      (v.estado == 401 && contiene(reto, "digest"))) {
    Encontrada e = registro("prusalink", host, "Prusa", puerto, kNotaPrusa);
    if (std::string n = nombreEnRespuesta(v.cuerpo, false); !n.empty()) e.Nombre = n;
    return e;
  }
  if (contiene(cuerpo, "octoprint") || contiene(servidor, "octoprint"))
    return registro("octoprint", host, "OctoPrint", puerto, kNotaOcto);
  return std::nullopt;
}

bool leerAvisoCreality(std::string_view mensaje, Encontrada& e) {
  auto j = leerJSON(mensaje);
  if (!j || !j->is_object()) return false;
  if (!j->contains("printProgress") && !j->contains("nozzleTemp") && !j->contains("model")) return false;
  const std::string modelo = str(campo(*j, "model"));
  // Trimmed before the fallback, so a blank host name still gives a name.
  const std::string nombre = recortar(str(campo(*j, "hostname")));
  e.Nombre = nombre.empty() ? recortar("Creality " + modelo) : nombre;
  e.Modelo = modelo;
  return true;
}

asio::awaitable<RespuestaHTTP> getTexto(Ctx ctx, std::string u, std::chrono::steady_clock::duration limite) {
  // The shared client's overall limit, with a body cap of 256 KiB applied
  // while reading: a host that answers with 100 MB costs 256 KiB.
  static const ClienteHTTP cliente(clienteHTTP().limite(), kMaxTexto);
  Ctx c = Contexto::conPlazo(ctx, limite);
  PeticionHTTP p;
  p.url = std::move(u);
  auto r = co_await cliente.hacer(c, std::move(p));
  c->cancelar();
  if (!r) co_return RespuestaHTTP{};
  co_return std::move(*r);
}

asio::awaitable<std::pair<Encontrada, bool>> probarCreality(Ctx ctx, std::string host,
                                                            const OpcionesBusqueda& op) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  Ctx marcado = Contexto::conPlazo(ctx, op.conexionCreality);
  auto con = co_await wsConectar(marcado, "ws://" + h + ":" + std::to_string(op.puertos.creality) + "/");
  marcado->cancelar();
  if (!con) co_return std::make_pair(Encontrada(), false);
  ConexionWS& ws = **con;

  // The same parameter request the Creality driver sends; a failed send only
  // means no answer will come.
  std::string pedido = R"({"method":"get","params":{"ReqPrinterPara":1}})";
  (void)co_await ws.enviar(ctx, std::move(pedido));

  Encontrada e = registro("creality", host, "Creality (K1/K2/Ender-3 V3)");
  const auto fin = std::chrono::steady_clock::now() + op.escuchaCreality;
  for (;;) {
    auto resta = std::chrono::ceil<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
    if (resta <= 0ms) break;
    auto m = co_await ws.leer(ctx, resta);
    if (!m) break;
    if (leerAvisoCreality(*m, e)) break;
  }
  co_await ws.cerrar();
  co_return std::make_pair(std::move(e), true);
}

asio::awaitable<std::optional<Encontrada>> identificar(Ctx ctx, std::string host,
                                                       std::vector<std::uint16_t> abiertos,
                                                       const OpcionesBusqueda& op) {
  if (auto e = co_await klipper(ctx, host, abiertos, op)) co_return e;
  if (auto e = co_await prusaOcto(ctx, host, abiertos, op)) co_return e;
  const auto& ps = op.puertos;
  if (tiene(abiertos, ps.creality)) {
    auto [e, hay] = co_await probarCreality(ctx, host, op);
    if (hay) co_return e;
  }
  if (tiene(abiertos, ps.flashforge))
    co_return registro("flashforge", host, "Flashforge", 0, kNotaFlashforge);
  if (tiene(abiertos, ps.elegoo)) co_return registro("elegoo", host, "Elegoo");
  co_return std::nullopt;
}

}  // namespace fjdx
