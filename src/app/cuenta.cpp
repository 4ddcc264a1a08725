// The account lifecycle: resuming the saved sign-in, reading the workshop's
// printers, (re)starting the connector, and the watch loop that follows the
// site's printer list. Every outcome ends in the status text, never in a
// crash or a silent stop.
#include <fmt/format.h>

#include "app/app.hpp"
#include "app/ntfy.hpp"
#include "conector/conector.hpp"
#include "nube/nube.hpp"
#include "red/espera.hpp"

namespace fjdx {

asio::awaitable<Error> App::conectarCuenta(Ctx ctx) {
  std::string site, refresh;
  {
    std::lock_guard l(mu);
    site = cfg.Site;
    refresh = cfg.Refresh;
  }
  if (refresh.empty()) co_return Error();  // nobody is signed in

  auto n = co_await leerConfigWeb(ctx, site);
  if (!n) {
    setEstado("Sin conexión con tu web: " + n.error().texto());
    co_return n.error();
  }
  std::shared_ptr<Nube> nube = *n;
  nube->onRefresh = [this](const std::string& r, const std::string& e) { alRenovar(r, e); };
  if (Error err = co_await nube->Reanudar(ctx, refresh)) {
    if (err.es(errSesionCaducada())) {
      // The site no longer accepts the token: forget it, so the program stops
      // retrying and the user signs in again from the control page.
      std::lock_guard l(mu);
      cfg.Refresh.clear();
      guardar();
    }
    setEstado(err.texto());
    co_return err;
  }
  {
    std::lock_guard l(mu);
    this->nube = nube;
  }
  co_return co_await arrancar(ctx);
}

void App::alRenovar(const std::string& refresh, const std::string& email) {
  std::lock_guard l(mu);
  cfg.Refresh = refresh;
  cfg.Email = email;
  guardar();
}

asio::awaitable<Error> App::arrancar(Ctx ctx) {
  std::shared_ptr<Nube> n;
  {
    std::lock_guard l(mu);
    n = nube;
  }
  if (!n) co_return Error();

  auto imps = co_await n->ImpresorasTaller(ctx);
  if (!imps) {
    setEstado("No se pudieron leer tus impresoras: " + imps.error().texto());
    co_return imps.error();
  }
  std::shared_ptr<Conector> viejo;
  std::string tema, servidor, site;
  {
    std::lock_guard l(mu);
    aj = std::move(*imps);
    viejo = con;
    tema = cfg.Tema;
    servidor = cfg.Ntfy.empty() ? FJDX_NTFY_DEFECTO : cfg.Ntfy;
    site = cfg.Site;
  }
  if (viejo) viejo->Parar();
  auto nuevo = NuevoConector(ioc, n, ntfy(tema, servidor),
                             [this](const std::string& m) { log(m); }, enlaceProduccion(site));
  {
    std::lock_guard l(mu);
    con = nuevo;
  }
  int cuantas = nuevo->Arrancar(lista());
  if (cuantas > 0) {
    std::string linea = fmt::format("Vigilando {} impresora{}", cuantas, cuantas == 1 ? "" : "s");
    setEstado(linea);
    log(linea);
  } else {
    setEstado("Conectado. Configura al menos una impresora.");
  }
  co_return Error();
}

std::vector<ImpCfg> App::lista() const {
  std::lock_guard l(mu);
  std::vector<ImpCfg> r;
  r.reserve(aj.size());
  for (const ImpresoraTaller& entrada : aj) {
    ImpCfg c;
    if (auto it = cfg.Impresoras.find(entrada.id); it != cfg.Impresoras.end()) c = it->second;
    c.ID = entrada.id;
    c.Nombre = entrada.nombre;  // the site's name always wins
    if (c.Tipo.empty()) c.Tipo = "no";
    r.push_back(std::move(c));
  }
  return r;
}

namespace {

// The merged list as compact JSON: any change to it restarts the connector.
std::string firma(const std::vector<ImpCfg>& l) {
  JsonO a = JsonO::array();
  for (const auto& c : l) a.push_back(aJson(c));
  return aTexto(a);
}

}  // namespace

asio::awaitable<void> App::vigilancia(Ctx ctx) {
  std::optional<std::string> anterior;
  while (co_await espera(ctx, pausaVigilancia)) {
    std::shared_ptr<Nube> n;
    bool hayToken;
    {
      std::lock_guard l(mu);
      n = nube;
      hayToken = !cfg.Refresh.empty();
    }
    auto pasada = Contexto::conPlazo(ctx, std::chrono::seconds(60));
    if (!n) {
      if (hayToken) co_await conectarCuenta(pasada);
      pasada->cancelar();
      continue;
    }
    auto imps = co_await n->ImpresorasTaller(pasada);
    if (!imps) {
      pasada->cancelar();
      continue;
    }
    {
      std::lock_guard l(mu);
      aj = std::move(*imps);
    }
    std::string f = firma(lista());
    if (anterior && *anterior != f) co_await arrancar(pasada);
    anterior = f;
    pasada->cancelar();
  }
}

}  // namespace fjdx
