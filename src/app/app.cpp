// App: construction, the activity log and the status text, the snapshots
// and changes of its state, and the desktop operations it uses by default.
#include "app/app.hpp"

#include "comun/texto.hpp"
#include "comun/tiempo.hpp"

#include <ctime>
#include <utility>

#include "app/registro.hpp"
#include "nube/nube.hpp"
#include "sistema/sistema.hpp"

namespace fjdx {

namespace {

// "DD/MM HH:MM:SS" in local time.
std::string horaActividad() { return horaLocal("%d/%m %H:%M:%S"); }

}  // namespace

Escritorio escritorioDelSistema() {
  return Escritorio{
      [](const std::string& url) { sistema::abrirNavegador(url); },
      [](bool on) { return sistema::ponerArranque(on); },
  };
}

App::App(asio::io_context& ioc_, std::string cfgFile_, bool red_, int puerto_)
    : ioc(ioc_),
      raiz(Contexto::raiz(ioc_)),
      escritorio(escritorioDelSistema()),
      cfgFile(std::move(cfgFile_)),
      red(red_),
      puerto(puerto_) {}

App::~App() = default;

void App::log(const std::string& mensaje_) {
  // Messages quote printers and the site; each quote is already cut, and the
  // whole line is bounded as well.
  const std::string mensaje = acotar(mensaje_, 4 * kMaxCita);
  std::string linea = horaActividad() + "  " + mensaje;
  {
    std::lock_guard l(mu);
    logs.push_back(std::move(linea));
    while (logs.size() > kMaxLogs) logs.pop_front();
  }
  registrar(mensaje);  // outside mu: the process log has its own lock and may block on I/O
}

void App::setEstado(const std::string& texto) {
  std::lock_guard l(mu);
  estado = acotar(texto, 4 * kMaxCita);
}

Config App::config() const {
  std::lock_guard l(mu);
  return cfg;
}

std::string App::codigo() const {
  std::lock_guard l(mu);
  return cfg.Codigo;
}

ImpCfg App::impresoraGuardada(const std::string& id) const {
  std::lock_guard l(mu);
  auto it = cfg.Impresoras.find(id);
  return it == cfg.Impresoras.end() ? ImpCfg() : it->second;
}

std::shared_ptr<Nube> App::nubeActual() const {
  std::lock_guard l(mu);
  return nube;
}

std::shared_ptr<Conector> App::conectorActual() const {
  std::lock_guard l(mu);
  return con;
}

std::string App::textoEstado() const {
  std::lock_guard l(mu);
  return estado;
}

std::vector<std::string> App::actividad() const {
  std::lock_guard l(mu);
  return {logs.begin(), logs.end()};
}

App::Vista App::vista() const {
  std::lock_guard l(mu);
  return Vista{cfg, nube, con, estado, {logs.begin(), logs.end()}, buscando, encontradas};
}

void App::cambiarConfig(const std::function<void(Config&)>& cambio) {
  std::lock_guard l(mu);
  cambio(cfg);
  guardar();
}

void App::ponerTaller(std::vector<ImpresoraTaller> imps) {
  std::lock_guard l(mu);
  aj = std::move(imps);
}

std::shared_ptr<Nube> App::entrarCon(std::shared_ptr<Nube> n) {
  std::lock_guard l(mu);
  cfg.Site = n->Site;
  auto anterior = std::exchange(nube, std::move(n));
  guardar();
  return anterior;
}

App::Salida App::salirCuenta() {
  std::lock_guard l(mu);
  Salida s{std::exchange(con, nullptr), std::exchange(nube, nullptr)};
  cfg.Refresh.clear();
  cfg.Email.clear();
  aj.clear();
  estado.clear();
  guardar();
  return s;
}

bool App::empezarBusqueda() {
  std::lock_guard l(mu);
  return !std::exchange(buscando, true);
}

void App::terminarBusqueda(std::optional<std::vector<Encontrada>> r) {
  std::lock_guard l(mu);
  if (r) encontradas = std::move(r);
  buscando = false;
}

}  // namespace fjdx
