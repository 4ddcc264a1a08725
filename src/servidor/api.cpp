// The control API's endpoints. Each reads the application through its
// snapshots and changes it through its methods, and does its slow work
// (tests, sign-in, notification) between them.
#include "servidor/api.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "app/app.hpp"
#include "comun/version.hpp"
#include "app/ntfy.hpp"
#include "app/registro.hpp"
#include "conector/conector.hpp"
#include "descubrir/descubrir.hpp"
#include "drivers/familia.hpp"
#include "drivers/probar.hpp"
#include "nube/nube.hpp"
#include "servidor/respuestas.hpp"
#include "sistema/sistema.hpp"

namespace fjdx::api {

namespace {

using namespace std::chrono_literals;

constexpr auto kPlazoArranque = 30s;
constexpr auto kPlazoEntrar = 40s;
constexpr auto kPlazoBusqueda = 45s;

RespuestaCtl ok() { return responder(200, JsonO{{"ok", true}}); }

bool esServicio() {
  const char* v = std::getenv("FJDX_SERVICIO");
  return v && *v;
}

// One search in the background: `buscando` went true in the request and goes
// back to false only here, together with the result.
asio::awaitable<void> busqueda(App& app) {
  auto ctx = Contexto::conPlazo(app.raiz, kPlazoBusqueda);
  std::vector<Encontrada> r = co_await Descubrir(ctx, app.busqueda.redes, app.busqueda);
  ctx->cancelar();
  const std::size_t n = r.size();
  app.terminarBusqueda(std::move(r));
  app.log(n == 0 ? std::string("Búsqueda terminada: no he encontrado impresoras")
                 : "Búsqueda terminada: encontradas " + std::to_string(n));
}

asio::awaitable<void> salirLuego(asio::io_context& ioc) {
  asio::steady_timer t(ioc, 300ms);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  fjdx::salir(0);
}

}  // namespace

asio::awaitable<RespuestaCtl> estado(App& app, const PeticionCtl&) {
  JsonO j = JsonO::object();
  const App::Vista v = app.vista();
  const Config& c = v.cfg;
  std::string email = v.nube ? v.nube->Email() : std::string();
  j["version"] = kVersion;
  j["site"] = c.Site;
  j["email"] = email.empty() ? c.Email : email;
  j["conectado"] = v.nube != nullptr;
  j["sesion"] = !c.Refresh.empty();
  j["app"] = v.nube ? v.nube->App : std::string("Forjadex");
  j["estado"] = v.estado;
  j["tema"] = c.Tema;
  j["arranque"] = c.Arranque;
  j["red"] = app.red;
  j["codigo"] = app.red ? c.Codigo : std::string();
  j["servicio"] = esServicio();
  if (v.logs.empty()) {
    j["logs"] = nullptr;
  } else {
    JsonO logs = JsonO::array();
    for (const auto& l : v.logs) logs.push_back(l);
    j["logs"] = std::move(logs);
  }
  JsonO tiposJ = JsonO::array();
  for (const Familia* f : fjdx::familias()) tiposJ.push_back(JsonO{{"id", f->id}, {"nombre", f->nombre}});
  j["tipos"] = std::move(tiposJ);
  j["so"] = sistema::nombre();
  j["buscando"] = v.buscando;
  if (v.encontradas) {
    JsonO enc = JsonO::array();
    for (const auto& e : *v.encontradas) enc.push_back(aJson(e));
    j["encontradas"] = std::move(enc);
  } else {
    j["encontradas"] = nullptr;
  }
  const std::shared_ptr<Conector>& con = v.con;
  auto imps = app.lista();
  if (imps.empty()) {
    j["impresoras"] = nullptr;
  } else {
    JsonO v = JsonO::array();
    for (const auto& c : imps) v.push_back(vistaImp(c, con ? con->Estado(c.ID) : std::nullopt));
    j["impresoras"] = std::move(v);
  }
  co_return responder(200, j);
}

asio::awaitable<RespuestaCtl> entrar(App& app, const PeticionCtl& r) {
  auto cuerpo = leerCuerpo(r);
  if (!cuerpo) co_return fallo(cuerpo.error());
  if (!cuerpo->is_object() && !cuerpo->is_null()) co_return fallo(Error::nuevo("se esperaba un objeto JSON"));
  std::string site, email, clave;
  if (Error err = primero({leerTexto(*cuerpo, "site", site), leerTexto(*cuerpo, "email", email),
                           leerTexto(*cuerpo, "clave", clave)}))
    co_return fallo(err);

  auto ctx = Contexto::conPlazo(r.ctx, kPlazoEntrar);
  auto n = co_await leerConfigWeb(ctx, site);
  if (!n) co_return fallo(n.error());
  std::shared_ptr<Nube> nube = *n;
  // On success the token answer has already saved the refresh token and
  // the email through alRenovar. A failure leaves the previous sign-in.
  nube->onRefresh = [&app](const std::string& refresh, const std::string& e) { app.alRenovar(refresh, e); };
  if (Error err = co_await nube->Entrar(ctx, email, clave)) co_return fallo(err);
  std::shared_ptr<Nube> anterior = app.entrarCon(nube);
  // The previous account's connections and keys go with it.
  if (anterior && anterior != nube) anterior->Cerrar();
  app.log("Has entrado como " + nube->Email());
  // From here on the user stays signed in, whatever arrancar says.
  if (Error err = co_await app.arrancar(ctx)) co_return fallo(err);
  co_return ok();
}

asio::awaitable<RespuestaCtl> salir(App& app, const PeticionCtl&) {
  auto [con, nube] = app.salirCuenta();
  // Stopped after the application let go of them: stopping ends the
  // workers' contexts, and nothing they run on the way out may wait for the
  // application's lock.
  if (con) con->Parar();
  // The site's connections close now and the derived keys are forgotten,
  // even while a stopped worker still holds the client for a moment.
  if (nube) nube->Cerrar();
  co_return ok();
}

asio::awaitable<RespuestaCtl> impresora(App& app, const PeticionCtl& r) {
  ImpCfg c;
  if (Error err = leerCuerpo(r, c); err || c.ID.empty()) co_return fallo(Error::nuevo("datos incompletos"));
  app.cambiarConfig([&c](Config& cfg) {
    ImpCfg guardada;
    if (auto it = cfg.Impresoras.find(c.ID); it != cfg.Impresoras.end()) guardada = it->second;
    c = limpiar(std::move(c), guardada);
    c.Nombre.clear();  // the name comes from the workshop's list
    cfg.Impresoras[c.ID] = c;
  });
  // A failure to start shows in the status line, not in this answer.
  co_await app.arrancar(Contexto::conPlazo(r.ctx, kPlazoArranque));
  co_return ok();
}

asio::awaitable<RespuestaCtl> probar(App& app, const PeticionCtl& r) {
  ImpCfg c;
  if (Error err = leerCuerpo(r, c)) co_return fallo(err);
  c = limpiar(std::move(c), app.impresoraGuardada(c.ID));
  Prueba p = co_await fjdx::probar(r.ctx, c);
  if (p.err) co_return fallo(p.err);
  co_return responder(200, JsonO{{"ok", true}, {"estado", aJson(p.estado)}});
}

asio::awaitable<RespuestaCtl> buscar(App& app, const PeticionCtl&) {
  if (!app.empezarBusqueda()) co_return ok();
  // Not tied to the request: the search goes on whatever the browser does.
  // A task that ended by an exception must still free the next search.
  asio::co_spawn(app.ioc, busqueda(app), [&app](std::exception_ptr e) {
    if (!e) return;
    app.terminarBusqueda(std::nullopt);
    registrar("error inesperado en la búsqueda de impresoras");
  });
  co_return ok();
}

asio::awaitable<RespuestaCtl> avisoPrueba(App& app, const PeticionCtl&) {
  const Config cfg = app.config();
  if (cfg.Tema.empty()) co_return ok();
  Aviso a;
  a.Titulo = "Conector Forjadex";
  a.Texto = "¡Funciona! Aquí te avisaré cuando una impresora termine, falle o se pause.";
  a.Prioridad = 3;
  a.Click = enlaceProduccion(cfg.Site);
  // Not tied to this request: the sender's own 15-second limit bounds it.
  Error err = co_await ntfy(cfg.Tema, servidorNtfy(cfg.Ntfy))(Contexto::hijo(app.raiz), a);
  if (err) co_return fallo(err);
  co_return ok();
}

asio::awaitable<RespuestaCtl> arranque(App& app, const PeticionCtl& r) {
  bool on = false;
  if (auto cuerpo = leerCuerpo(r)) {
    if (leerBool(*cuerpo, "on", on)) on = false;  // a body that cannot be read means off
  }
  if (app.escritorio.ponerArranque) {
    if (Error err = app.escritorio.ponerArranque(on)) co_return fallo(err);
  }
  app.cambiarConfig([on](Config& cfg) { cfg.Arranque = on; });
  co_return ok();
}

asio::awaitable<RespuestaCtl> recargar(App& app, const PeticionCtl& r) {
  const bool hayNube = app.nubeActual() != nullptr;
  auto ctx = Contexto::conPlazo(r.ctx, kPlazoArranque);
  Error err;
  if (hayNube)
    err = co_await app.arrancar(ctx);
  else
    err = co_await app.conectarCuenta(ctx);
  if (err) co_return fallo(err);
  co_return ok();
}

asio::awaitable<RespuestaCtl> cerrar(App& app, const PeticionCtl&) {
  RespuestaCtl respuesta = ok();
  app.log("Conector cerrado desde la página de control");
  // The answer is written as soon as this returns; 300 ms is ample for it to
  // leave before the process ends.
  asio::co_spawn(app.ioc, salirLuego(app.ioc), asio::detached);
  co_return respuesta;
}

}  // namespace fjdx::api
