#pragma once
// App: the application state, one per process, created by main and never
// freed. It owns the configuration, the activity log and status text, the
// signed-in site client, the running connector, the workshop's printer list
// as last read from the site, and the last search result.
//
// Locking: the state is private, behind one mutex that no caller sees. Every
// reader gets a copy (a snapshot) and every change is one method, so the lock
// is held only inside App, for short copies and writes, never across a
// network request, a driver call, a log line or a notification. Changes to
// the configuration are saved before the lock is released.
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
  // Appends a time-stamped line to the activity log (last 120 kept) and
  // writes the message to the process log.
  void log(const std::string& mensaje);
  // Replaces the status text.
  void setEstado(const std::string& texto);

  // Snapshots.
  Config config() const;
  std::string codigo() const;  // the access code of the control page
  // The saved settings of one printer (empty when there are none).
  ImpCfg impresoraGuardada(const std::string& id) const;
  std::shared_ptr<Nube> nubeActual() const;
  std::shared_ptr<Conector> conectorActual() const;
  std::string textoEstado() const;
  std::vector<std::string> actividad() const;  // the activity log, oldest first
  // Everything the control page shows, read at one moment.
  struct Vista {
    Config cfg;
    std::shared_ptr<Nube> nube;
    std::shared_ptr<Conector> con;
    std::string estado;
    std::vector<std::string> logs;
    bool buscando = false;
    std::optional<std::vector<Encontrada>> encontradas;
  };
  Vista vista() const;

  // Changes.
  // Applies `cambio` to the configuration and saves it. `cambio` runs with
  // the lock held: it must only edit the record.
  void cambiarConfig(const std::function<void(Config&)>& cambio);
  // Replaces the workshop's printer list (as the site gives it).
  void ponerTaller(std::vector<ImpresoraTaller> imps);
  // A new sign-in: its site is saved and its client replaces the previous
  // one, which is returned (the caller closes it).
  std::shared_ptr<Nube> entrarCon(std::shared_ptr<Nube> nube);
  // Signing out: forgets the tokens, the printer list and the status text,
  // and hands over the connector and the site client for the caller to stop
  // and close.
  struct Salida {
    std::shared_ptr<Conector> con;
    std::shared_ptr<Nube> nube;
  };
  Salida salirCuenta();
  // A search may start: false when one is running already.
  bool empezarBusqueda();
  // The search is over; its result replaces the last one, unless it has
  // none (the search failed).
  void terminarBusqueda(std::optional<std::vector<Encontrada>> r);

  // The account lifecycle.
  asio::awaitable<Error> conectarCuenta(Ctx ctx);
  asio::awaitable<Error> arrancar(Ctx ctx);
  void alRenovar(const std::string& refresh, const std::string& email);
  std::vector<ImpCfg> lista() const;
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
  // Set at construction (tests may change them before serving), then only read.
  const std::string cfgFile;
  bool red = false;
  int puerto = 7731;

 private:
  // Writes cfg to cfgFile atomically (".tmp" then rename), 0600 in a 0700
  // folder. Failures are silent. Called with mu held (except by cargar at
  // start).
  void guardar();

  mutable std::mutex mu;  // guards every field below
  Config cfg;
  std::shared_ptr<Nube> nube;
  std::shared_ptr<Conector> con;
  std::vector<ImpresoraTaller> aj;
  std::string estado;
  std::deque<std::string> logs;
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
