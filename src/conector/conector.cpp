// The supervisor: runs, workers, heartbeat and the plan cache.
#include "conector/conector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "red/espera.hpp"
#include "red/timbre.hpp"

namespace fjdx {

Conector::Conector(asio::io_context& ioc, std::shared_ptr<NubeAPI> nube, Avisar avisar,
                   FuncionLog log, std::string enlace)
    : ioc_(ioc), nube_(std::move(nube)), avisar_(std::move(avisar)), log_(std::move(log)),
      enlace_(std::move(enlace)) {}

std::shared_ptr<Conector> NuevoConector(asio::io_context& ioc, std::shared_ptr<NubeAPI> nube,
                                        Avisar avisar, FuncionLog log, std::string enlace) {
  return std::make_shared<Conector>(ioc, std::move(nube), std::move(avisar), std::move(log),
                                    std::move(enlace));
}

namespace {

// A worker: the driver's life, every status handed to recibir. The worker
// keeps the connector alive until its run is stopped.
asio::awaitable<void> trabajador(std::shared_ptr<Conector> con, std::shared_ptr<Driver> d, Ctx ctx,
                                 ImpCfg imp) {
  // Named, not a temporary inside the co_await: g++ 12 destroys such
  // temporaries twice.
  AlEstado alEstado = [con, ctx, imp](fjdx::Estado e) -> asio::awaitable<void> {
    co_await con->recibir(ctx, imp, std::move(e));
  };
  co_await d->Run(ctx, std::move(alEstado));
}

asio::awaitable<void> correrLatido(std::shared_ptr<Conector> con, Ctx ctx, std::vector<ImpCfg> lista) {
  co_await con->latido(ctx, std::move(lista));
}

}  // namespace

int Conector::Arrancar(const std::vector<ImpCfg>& lista) {
  Parar();
  // The run's context belongs to no caller, so it outlives this call.
  Ctx run = Contexto::hijo(Contexto::raiz(ioc_));
  {
    std::lock_guard l(mu);
    cancel_ = run;
    est_.clear();
  }
  // Each worker holds the connector, so a connector the application has
  // already dropped stays valid until its workers see the run end.
  auto self = shared_from_this();
  int n = 0;
  for (const auto& imp : lista) {
    if (imp.Tipo.empty() || imp.Tipo == "no") continue;
    auto d = fabrica(imp);
    if (!d) {
      if (log_) log_(imp.Nombre + ": " + d.error().texto());
      continue;
    }
    {
      std::lock_guard l(mu);
      nombres_[imp.ID] = imp.Nombre;
    }
    asio::co_spawn(ioc_, trabajador(self, std::shared_ptr<Driver>(std::move(*d)), run, imp),
                   asio::detached);
    ++n;
  }
  if (n > 0) asio::co_spawn(ioc_, correrLatido(self, run, lista), asio::detached);
  return n;
}

void Conector::Parar() {
  Ctx run;
  {
    std::lock_guard l(mu);
    run = std::move(cancel_);
    cancel_.reset();
  }
  if (run) run->cancelar();
}

std::optional<fjdx::Estado> Conector::Estado(const std::string& id) const {
  std::lock_guard l(mu);
  auto it = est_.find(id);
  if (it == est_.end()) return std::nullopt;
  return it->second.E;
}

struct Conector::LecturaPlan {
  LecturaPlan(asio::io_context& ioc, std::uint64_t g) : aviso(ioc), gen(g) {}
  Timbre aviso;              // ended when the read is over, to release the waiters
  std::uint64_t gen;         // the changes this read already covers
  bool hecha = false;
};

asio::awaitable<std::optional<EntradaPlan>> Conector::planDe(Ctx ctx, std::string id) {
  std::shared_ptr<LecturaPlan> mia, ajena;
  {
    std::lock_guard l(mu);
    if (!prod_ || ahora() - prodT_ > std::chrono::seconds(60)) {
      // A read started after the last change is as fresh as a new one would
      // be; a farm whose printers report together then costs one read.
      if (leyendo_ && leyendo_->gen == genPlan_)
        ajena = leyendo_;
      else
        leyendo_ = mia = std::make_shared<LecturaPlan>(ioc_, genPlan_);
    }
  }
  if (mia) {
    auto plan = co_await nube_->LeerPlan(ctx);
    std::lock_guard l(mu);
    if (plan) {
      // A failed read keeps the old plan and its time, so the next call
      // tries again. A change that came during the read still asks for a
      // fresh one.
      prod_ = std::move(*plan);
      if (mia->gen == genPlan_) prodT_ = ahora();
    }
    if (leyendo_ == mia) leyendo_.reset();
    mia->hecha = true;
    mia->aviso.terminar();
  } else if (ajena) {
    co_await ajena->aviso.esperar(ctx);
  }
  std::lock_guard l(mu);
  if (!prod_) co_return std::nullopt;
  auto it = prod_->find(id);
  if (it == prod_->end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> Conector::latido(Ctx ctx, std::vector<ImpCfg> lista) {
  // Each printer of the list has a moment of its own in every interval,
  // printer i of n at (i+1)/n of it, so a farm's re-uploads are spread over
  // the interval instead of leaving together; each printer is still looked
  // at once per interval. The moments are fixed from the start, so slow
  // uploads do not push the schedule later.
  using Pasos = std::chrono::steady_clock;
  using Cuenta = Pasos::duration::rep;
  const auto n = static_cast<Cuenta>(std::max<std::size_t>(1, lista.size()));
  const Pasos::time_point inicio = Pasos::now();
  for (Cuenta ronda = 0;; ++ronda) {
    for (std::size_t i = 0; i < lista.size(); ++i) {
      const Pasos::time_point cuando = inicio + cadaLatido * ronda + cadaLatido * static_cast<Cuenta>(i + 1) / n;
      const Pasos::duration falta = cuando - Pasos::now();
      if (!co_await espera(ctx, std::max(Pasos::duration::zero(), falta))) co_return;
      const ImpCfg& imp = lista[i];
      std::optional<fjdx::Estado> e;
      {
        std::lock_guard l(mu);
        auto it = est_.find(imp.ID);
        if (it != est_.end() && ahora() - it->second.subido > std::chrono::seconds(50)) e = it->second.E;
      }
      if (e) co_await recibir(ctx, imp, std::move(*e));
    }
    if (lista.empty() && !co_await espera(ctx, cadaLatido)) co_return;
  }
}

}  // namespace fjdx
