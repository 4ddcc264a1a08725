// App: construction, the activity log and the status text, and the desktop
// operations it uses by default.
#include "app/app.hpp"

#include "comun/texto.hpp"
#include "comun/tiempo.hpp"

#include <ctime>

#include "app/registro.hpp"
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

}  // namespace fjdx
