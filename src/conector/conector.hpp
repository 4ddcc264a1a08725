#pragma once
// Conector: the engine. Given the workshop's printers with their local
// settings, it runs one driver per connectable printer on a task of its own
// and feeds every status into recibir, which keeps the printer's status on
// the site, the order it is producing up to date (with the customer's
// tracking record resealed), and sends the phone notifications. It speaks to
// the site only through NubeAPI's documents.
// A heartbeat re-submits the last status of printers that went quiet, and the
// site's production plan is cached for a minute.
//
// One Conector serves one sign-in; the application replaces it whole when
// the printer list or the sign-in changes. At most one run at a time.
//
// Threading: everything runs on the io thread; `mu` guards the tracking
// records, the plan cache and the run, and is held only for bookkeeping,
// never across a site request, a driver call, a log call or a notification.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comun/tipos.hpp"
#include "drivers/driver.hpp"
#include "nube/nube_api.hpp"
#include "red/contexto.hpp"

namespace fjdx {

using Reloj = std::chrono::system_clock;

// The tracking record of one printer in the current run.
struct estadoImp {
  fjdx::Estado E;
  Reloj::time_point Visto{};
  Reloj::time_point subido{};  // zero after a failed upload
  Reloj::time_point pedido{};
  std::string previo;
};

// Sends one phone notification; gives the sending error.
using Avisar = std::function<asio::awaitable<Error>(Ctx, Aviso)>;
using FuncionLog = std::function<void(const std::string&)>;

// The Spanish word of a state ("printing" → "imprimiendo"; unknown → "").
std::string nombreEstado(std::string_view estado);

class Conector : public std::enable_shared_from_this<Conector> {
 public:
  // `enlace`: the address the notifications open (enlaceProduccion).
  Conector(asio::io_context& ioc, std::shared_ptr<NubeAPI> nube, Avisar avisar, FuncionLog log,
           std::string enlace);

  // Stops any run and starts a new one over `lista`; returns the number of
  // workers started. The Conector must be owned by a shared_ptr
  // (NuevoConector).
  int Arrancar(const std::vector<ImpCfg>& lista);
  // Stops the current run, if any. Safe at any time, also twice.
  void Parar();
  // A copy of the printer's last status in this run, if it has reported.
  std::optional<fjdx::Estado> Estado(const std::string& id) const;
  // The printer's entry in the production plan (cached 60 s, and read
  // afresh after a change of state). Callers that need a fresh plan while
  // one read is under way, started after the last change, wait for that
  // read instead of starting their own.
  asio::awaitable<std::optional<EntradaPlan>> planDe(Ctx ctx, std::string id);
  // Processes one status of a printer. Never fails towards its caller.
  asio::awaitable<void> recibir(Ctx ctx, ImpCfg imp, fjdx::Estado e);
  // Once every `cadaLatido`, re-submits the last status of each printer whose
  // last upload is more than 50 s old; the printers' turns are spread evenly
  // over the interval.
  asio::awaitable<void> latido(Ctx ctx, std::vector<ImpCfg> lista);

  // Seams for tests: the clock, the driver factory and the heartbeat period.
  std::function<Reloj::time_point()> ahora = [] { return Reloj::now(); };
  std::function<Res<std::unique_ptr<Driver>>(const ImpCfg&)> fabrica = nuevoDriver;
  std::chrono::steady_clock::duration cadaLatido = std::chrono::seconds(60);

 private:
  // recibir's steps, in order (recibir.cpp).
  struct Cambio {
    std::string anterior;  // the state before this status ("" for the first)
    bool cambio = false;   // the state changed
    bool subir = false;    // the status goes to the site now
  };
  Cambio anotar(const std::string& id, const fjdx::Estado& e, Reloj::time_point t);
  void subidaFallida(const ImpCfg& imp, const Error& err);
  void contarConexion(const ImpCfg& imp, const fjdx::Estado& e, const Cambio& c);
  bool tocaPedido(const std::string& id, const fjdx::Estado& e, bool cambio, Reloj::time_point t);

  asio::io_context& ioc_;
  std::shared_ptr<NubeAPI> nube_;
  Avisar avisar_;
  FuncionLog log_;
  std::string enlace_;

  mutable std::mutex mu;
  std::map<std::string, estadoImp> est_;
  Ctx cancel_;  // the current run's context
  std::optional<Plan> prod_;
  Reloj::time_point prodT_{};
  std::uint64_t genPlan_ = 0;  // one more for every change that asks for a fresh plan
  struct LecturaPlan;
  std::shared_ptr<LecturaPlan> leyendo_;  // the plan read under way
  std::map<std::string, std::string> nombres_;
};

std::shared_ptr<Conector> NuevoConector(asio::io_context& ioc, std::shared_ptr<NubeAPI> nube,
                                        Avisar avisar, FuncionLog log, std::string enlace);

}  // namespace fjdx
