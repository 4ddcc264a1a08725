#include "servidor/acceso.hpp"

#include "app/app.hpp"
#include "servidor/freno.hpp"
#include "servidor/respuestas.hpp"

namespace fjdx {

std::string nombreHost(std::string_view host) {
  // Split as host:port; anything that is not of that form is a bare name.
  if (!host.empty() && host.front() == '[') {
    auto fin = host.find(']');
    if (fin != std::string_view::npos && fin + 1 < host.size() && host[fin + 1] == ':')
      return std::string(host.substr(1, fin - 1));
    return std::string(host);
  }
  auto dos = host.find(':');
  if (dos != std::string_view::npos && host.find(':', dos + 1) == std::string_view::npos)
    return std::string(host.substr(0, dos));
  return std::string(host);
}

bool esLocal(const PeticionCtl& r) {
  std::string h = nombreHost(r.host);
  return (h == "localhost" || h == "127.0.0.1" || h == "::1") && r.remotoLoopback;
}

Acceso permitido(const PeticionCtl& r, bool red, std::string_view codigo) {
  bool local = esLocal(r);
  Acceso a;
  a.permitido = (red || local) && r.cabecera("X-FJDX") == "1";
  a.codigoOk = !red || local || r.cabecera("X-Codigo") == codigo;
  return a;
}

namespace {

// The refusal the rule gives, if any.
std::optional<RespuestaCtl> negativa(const Acceso& a) {
  if (!a.permitido) return responder(403, JsonO{{"error", "No permitido"}});
  if (!a.codigoOk) return responder(401, JsonO{{"error", "Escribe el código de acceso"}, {"necesitaCodigo", true}});
  return std::nullopt;
}

Acceso juzgar(App& app, const PeticionCtl& r, bool* red = nullptr) {
  if (red) *red = app.red;
  return permitido(r, app.red, app.codigo());
}

asio::awaitable<RespuestaCtl> atender(App& app, std::shared_ptr<const Manejador> h, const PeticionCtl& r) {
  if (auto no = negativa(juzgar(app, r))) co_return std::move(*no);
  co_return co_await (*h)(r);
}

}  // namespace

Manejador conAcceso(App& app, Manejador h) {
  auto comun = std::make_shared<const Manejador>(std::move(h));
  return [&app, comun](const PeticionCtl& r) { return atender(app, comun, r); };
}

Portero porteria(App& app) {
  auto freno = std::make_shared<Freno>();
  return [&app, freno](const PeticionCtl& r) -> std::optional<RespuestaCtl> {
    if (!r.ruta.starts_with("/api/")) return std::nullopt;
    bool red = false;
    Acceso a = juzgar(app, r, &red);
    if (!a.permitido || !red || esLocal(r)) return negativa(a);
    // A request that needs the code. Loopback is no exception: a page in the
    // owner's own browser that rebinds its name to this computer comes from
    // loopback with a foreign Host, and could otherwise try every code.
    auto ahora = Freno::Reloj::now();
    if (auto s = freno->espera(r.remoto, ahora); s.count() > 0) {
      RespuestaCtl no = responder(429, JsonO{{"error", kDemasiados}});
      no.cabeceras.emplace_back("Retry-After", std::to_string(s.count()));
      return no;
    }
    if (!a.codigoOk) {
      freno->fallo(r.remoto, r.cabecera("X-Codigo"), ahora);
      return negativa(a);
    }
    freno->acierto(r.remoto);
    return std::nullopt;
  };
}

}  // namespace fjdx
