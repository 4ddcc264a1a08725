#pragma once
// App: the application state, one per process, created by main and never
// freed. It owns the configuration, the activity log and status text, the
// signed-in site client, the running connector, the workshop's printer list
// as last read from the site, and the last search result.
//
// Locking: `mu` guards every field below it. It is held only for short reads
// and writes, never across a network request, a driver call, log() or
// setEstado() (those two take it themselves, so they are never called with it
// held). guardar() is called with it held (except by cargar at start).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comun/tipos.hpp"
#include "descubrir/opciones.hpp"
#include "nube/nube_api.hpp"
#include "red/contexto.hpp"

namespace fjdx {

class Nube;
class Conector;

// The desktop operations, replaceable in tests. By default they are the
// running system's (sistema/sistema.hpp).
struct Escritorio {
  std::function<void(const std::string& url)> abrirNavegador;
  std::function<Error(bool on)> ponerArranque;
};
Escritorio escritorioDelSistema();

class App {
 public:
  static constexpr std::size_t kMaxLogs = 120;

  App(asio::io_context& ioc, std::string cfgFile, bool red, int puerto);
  ~App();

  // Loads conector.json over the defaults, fills in the topic and access
  // code when missing, and saves it back in normalised form.
  void cargar();
  // Writes cfg to cfgFile atomically (".tmp" then rename), 0600 in a 0700
  // folder. Failures are silent. Caller holds mu (except cargar at start).
  void guardar();
  // Appends a time-stamped line to the activity log (last 120 kept) and
  // writes the message to the process log. Takes mu itself.
  void log(const std::string& mensaje);
  // Replaces the status text. Takes mu itself.
  void setEstado(const std::string& texto);

  // The account lifecycle.
  asio::awaitable<Error> conectarCuenta(Ctx ctx);
  asio::awaitable<Error> arrancar(Ctx ctx);
  void alRenovar(const std::string& refresh, const std::string& email);
  std::vector<ImpCfg> lista();
  // Every 180 s (by default) follows the site's printer list; never returns
  // until ctx ends.
  asio::awaitable<void> vigilancia(Ctx ctx);

  asio::io_context& ioc;
  Ctx raiz;  // the root context of every background task
  Escritorio escritorio;
  std::chrono::steady_clock::duration pausaVigilancia = std::chrono::seconds(180);
  // Where a search sends and what it covers; set before serving, then only
  // read (tests aim it at their own hosts).
  OpcionesBusqueda busqueda;

  mutable std::mutex mu;
  std::string cfgFile;
  Config cfg;
  std::shared_ptr<Nube> nube;
  std::shared_ptr<Conector> con;
  std::vector<ImpresoraTaller> aj;
  std::string estado;
  std::deque<std::string> logs;
  bool red = false;
  int puerto = 7731;
  bool buscando = false;
  std::optional<std::vector<Encontrada>> encontradas;
};

// The hex form (2n lowercase digits) of n bytes from the system's
// cryptographic random source.
std::string aleatorio(std::size_t n);
// A six-digit access code from 4 cryptographically random bytes.
std::string codigoAcceso();
// The access code for a given 32-bit number: n mod 1,000,000 as 6 digits.
std::string codigoDe(std::uint32_t n);

}  // namespace fjdx
