// The route table: exact paths, methods not looked at, every API path behind
// the access rule.
#include "servidor/rutas.hpp"

#include <map>
#include <memory>
#include <string>

#include "servidor/acceso.hpp"
#include "servidor/api.hpp"
#include "servidor/recursos.hpp"
#include "servidor/respuestas.hpp"

namespace fjdx {

namespace {

constexpr const char* kCSP =
    "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'";

// Wraps a ready answer as a coroutine, the form a handler must return. The answer is taken by
// value so that it lives in the coroutine's frame until awaited.
asio::awaitable<RespuestaCtl> fija(RespuestaCtl r) { co_return r; }

RespuestaCtl laPagina() {
  return RespuestaCtl{200,
                      {{"Content-Type", "text/html; charset=utf-8"},
                       {"Cache-Control", "no-store"},
                       {"X-Frame-Options", "DENY"},
                       {"Content-Security-Policy", kCSP}},
                      std::string(pagina())};
}

RespuestaCtl noEncontrada() {
  RespuestaCtl r = texto(404, "text/plain; charset=utf-8", "404 page not found\n");
  r.cabeceras.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace

Manejador rutas(App& app) {
  using Tabla = std::map<std::string, Manejador, std::less<>>;
  // Shared ownership keeps the table alive after this function returns, for as long as some copy
  // of the handler exists.
  auto t = std::make_shared<Tabla>();
  (*t)["/"] = [](const PeticionCtl&) { return fija(laPagina()); };
  (*t)["/icono.svg"] = [](const PeticionCtl&) {
    return fija(texto(200, "image/svg+xml", std::string(icono())));
  };
  // Registers one endpoint behind conAcceso. The stored handler keeps a reference to app, so app
  // must outlive it, while the function pointer f is copied. A new API path should be added
  // through this helper, or it would skip the access rule.
  auto api = [&](const char* ruta, api::Endpoint f) {
    (*t)[ruta] = conAcceso(app, [&app, f](const PeticionCtl& r) { return f(app, r); });
  };
  api("/api/estado", api::estado);
  api("/api/familias", api::familias);
  api("/api/entrar", api::entrar);
  api("/api/salir", api::salir);
  api("/api/impresora", api::impresora);
  api("/api/probar", api::probar);
  api("/api/buscar", api::buscar);
  api("/api/aviso-prueba", api::avisoPrueba);
  api("/api/arranque", api::arranque);
  api("/api/recargar", api::recargar);
  api("/api/cerrar", api::cerrar);

  return [t](const PeticionCtl& r) {
    // The whole path must match: "/api/estado/" with a final slash finds nothing and gets the 404.
    auto it = t->find(r.ruta);
    if (it == t->end()) return fija(noEncontrada());
    // The request is passed on by reference into a coroutine, so the caller must keep it alive
    // until the answer is ready.
    return it->second(r);
  };
}

}  // namespace fjdx
