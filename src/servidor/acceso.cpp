#include "servidor/acceso.hpp"

#include <mutex>

#include "app/app.hpp"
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

asio::awaitable<RespuestaCtl> atender(App& app, std::shared_ptr<const Manejador> h, const PeticionCtl& r) {
  Acceso a;
  {
    std::lock_guard lk(app.mu);
    a = permitido(r, app.red, app.cfg.Codigo);
  }
  if (!a.permitido) co_return responder(403, JsonO{{"error", "No permitido"}});
  if (!a.codigoOk)
    co_return responder(401, JsonO{{"error", "Escribe el código de acceso"}, {"necesitaCodigo", true}});
  co_return co_await (*h)(r);
}

}  // namespace

Manejador conAcceso(App& app, Manejador h) {
  auto comun = std::make_shared<const Manejador>(std::move(h));
  return [&app, comun](const PeticionCtl& r) { return atender(app, comun, r); };
}

}  // namespace fjdx
