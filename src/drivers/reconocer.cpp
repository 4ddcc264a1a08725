// What the families' recognisers share.
#include "drivers/reconocer.hpp"

#include <algorithm>

#include "comun/campos.hpp"
#include "comun/texto.hpp"

namespace fjdx {

namespace {

constexpr std::size_t kMaxTexto = 256 * 1024;

}  // namespace

bool HostEscaneado::abierto(std::uint16_t p) const { return std::ranges::find(abiertos, p) != abiertos.end(); }

// The order is that of h.puertos, not of the open list: with puertos 80, 5000 and abiertos 5000,
// 80 the result is 80.
std::uint16_t primeroAbierto(const HostEscaneado& h) {
  for (std::uint16_t p : h.puertos)
    if (h.abierto(p)) return p;
  return 0;
}

std::string urlHost(const std::string& host, std::uint16_t puerto, std::string_view ruta) {
  const bool v6 = host.find(':') != std::string::npos;
  std::string u = "http://";
  if (v6) u += '[';
  u += host;
  if (v6) u += ']';
  u += ':';
  u += std::to_string(puerto);
  u += ruta;
  return u;
}

Encontrada registroEncontrada(std::string tipo, const std::string& host, std::string nombre, int puerto) {
  Encontrada e;
  e.Tipo = std::move(tipo);
  e.IP = host;
  e.Nombre = std::move(nombre);
  e.Puerto = puerto;
  return e;
}

std::string nombreEnRespuesta(std::string_view cuerpo, bool enResult) {
  auto j = leerJSON(cuerpo);
  if (!j || !j->is_object()) return "";
  const Json& o = enResult ? mapa(campo(*j, "result")) : *j;
  return str(campo(o, "hostname"));
}

// PrusaLink is tested first, so an answer that names both is taken as PrusaLink. The searches run
// on lower-case copies, while the name is read from the original body and keeps its capitals.
std::optional<Encontrada> porVersion(const RespuestaHTTP& v, const std::string& host, int puerto) {
  const std::string cuerpo = minusculas(v.cuerpo);
  const std::string servidor = minusculas(v.cabecera("Server"));
  const std::string reto = minusculas(v.cabecera("WWW-Authenticate"));
  // A PrusaLink printer refuses the question without its password, but its
  // Digest challenge already tells what it is.
  if (contiene(cuerpo, "prusalink") || contiene(servidor, "prusalink") ||
      (v.estado == 401 && contiene(reto, "digest"))) {
    Encontrada e = registroEncontrada("prusalink", host, "Prusa", puerto);
    // The name "Prusa" stays when the body is not a JSON object or has no hostname.
    if (std::string n = nombreEnRespuesta(v.cuerpo, false); !n.empty()) e.Nombre = n;
    return e;
  }
  if (contiene(cuerpo, "octoprint") || contiene(servidor, "octoprint"))
    return registroEncontrada("octoprint", host, "OctoPrint", puerto);
  return std::nullopt;
}

asio::awaitable<RespuestaHTTP> getTexto(Ctx ctx, std::string u, std::chrono::steady_clock::duration limite) {
  // The shared client's overall limit, with a body cap of 256 KiB applied
  // while reading: a host that answers with 100 MB costs 256 KiB.
  static const ClienteHTTP cliente(clienteHTTP().limite(), kMaxTexto);
  // The request runs under a child context, so limite bounds this request alone and cancelling it
  // afterwards leaves the caller's context to go on.
  Ctx c = Contexto::conPlazo(ctx, limite);
  PeticionHTTP p;
  p.url = std::move(u);
  auto r = co_await cliente.hacer(c, std::move(p));
  c->cancelar();
  // A default answer stands for failure; reconocerWeb tests for a status above 0 before it looks
  // at the body of "/".
  if (!r) co_return RespuestaHTTP{};
  co_return std::move(*r);
}

// Ports are asked one after another, and the first match ends the search. An open port costs up to
// two requests, each with its own limit: two open ports at 3 seconds can take about 12 seconds.
asio::awaitable<std::optional<Encontrada>> reconocerWeb(Ctx ctx, const HostEscaneado& h,
                                                        const OpcionesReconocer& op) {
  for (std::uint16_t p : h.puertos) {
    if (!h.abierto(p)) continue;
    // The requests go to p itself; puerto is only what the record stores.
    const int puerto = h.puertoDeRegistro(p);
    RespuestaHTTP v = co_await getTexto(ctx, urlHost(h.host, p, "/api/version"), op.limitePeticion);
    if (auto e = porVersion(v, h.host, puerto)) co_return e;
    RespuestaHTTP raiz = co_await getTexto(ctx, urlHost(h.host, p, "/"), op.limitePeticion);
    // Whatever the status, an error page that names OctoPrint is enough.
    if (raiz.estado > 0 && contiene(minusculas(raiz.cuerpo), "octoprint"))
      co_return registroEncontrada("octoprint", h.host, "OctoPrint", puerto);
  }
  co_return std::nullopt;
}

}  // namespace fjdx
