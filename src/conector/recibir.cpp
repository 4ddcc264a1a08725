// Status processing: every status a driver reports (or the heartbeat
// re-submits) passes here once.
#include <cmath>

#include "conector/conector.hpp"

namespace fjdx {

std::string nombreEstado(std::string_view estado) {
  if (estado == "printing") return "imprimiendo";
  if (estado == "paused") return "en pausa";
  if (estado == "finish") return "terminada";
  if (estado == "failed") return "ha fallado";
  if (estado == "idle") return "parada";
  if (estado == "offline") return "sin conexión";
  return "";
}

namespace {

using namespace std::chrono_literals;

Aviso avisoDe(const fjdx::Estado& e, const ImpCfg& imp, const std::optional<EntradaPlan>& plan,
              const std::string& enlace) {
  std::string base = plan ? plan->pieza : (!e.Archivo.empty() ? e.Archivo : "la impresión");
  Aviso a;
  a.Click = enlace;
  if (e.Estado == "failed") {
    a.Titulo = "❌ " + imp.Nombre + " ha fallado";
    a.Texto = base + " no ha terminado bien. Cuando puedas, en «Hoy» pulsa «Ha fallado» y vuelve a la cola.";
    if (!e.Error.empty()) a.Texto += " (" + e.Error + ")";
    a.Prioridad = 5;
  } else if (e.Estado == "finish") {
    a.Titulo = "✅ " + imp.Nombre + " ha terminado";
    a.Texto = base + ". Retírala y márcala como terminada en «Hoy».";
    a.Prioridad = 4;
  } else {
    a.Titulo = "⏸ " + imp.Nombre + " está en pausa";
    a.Texto = base + ". Puede ser fin de filamento, un atasco o que la hayas pausado tú.";
    a.Prioridad = 4;
  }
  return a;
}

}  // namespace

// One status, step by step; each step takes mu only for its own bookkeeping.
asio::awaitable<void> Conector::recibir(Ctx ctx, ImpCfg imp, fjdx::Estado e) {
  if (ctx->terminado()) co_return;  // the run was stopped: nothing is recorded
  acotarTextos(e);
  const Reloj::time_point t = ahora();
  const Cambio c = anotar(imp.ID, e, t);
  if (c.subir) {
    EstadoImpresora doc{imp.ID, imp.Tipo, e, t};  // named: see the co_await trap in ARCHITECTURE.md
    if (Error err = co_await nube_->SubirEstado(ctx, std::move(doc))) subidaFallida(imp, err);
  }
  contarConexion(imp, e, c);
  if (e.Estado == "offline") co_return;

  std::optional<EntradaPlan> plan = co_await planDe(ctx, imp.ID);
  if (plan && tocaPedido(imp.ID, e, c.cambio, t) && !plan->pedido.empty()) {
    AvancePedido a{imp.ID, imp.Nombre, plan->pieza, e.Estado == "finish" ? 100.0 : e.Pct, e.Restante, t};
    // An order that could not be read or written waits for the next update;
    // only the customer's page is worth a line in the log.
    ResultadoPedido r = co_await nube_->ActualizarPedido(ctx, plan->pedido, std::move(a));
    if (r.seguimiento && log_) log_("No se pudo actualizar la página del cliente: " + r.seguimiento.texto());
  }
  // A printer that was working and stopped, for good or for a while.
  if (c.cambio && !c.anterior.empty() && c.anterior != "offline" &&
      (e.Estado == "finish" || e.Estado == "failed" || e.Estado == "paused")) {
    Aviso a = avisoDe(e, imp, plan, enlace_);
    if (log_) log_(a.Titulo);
    if (avisar_) {
      Error err = co_await avisar_(ctx, a);
      if (err && log_) log_("No se pudo mandar el aviso al móvil: " + err.texto());
    }
  }
}

Conector::Cambio Conector::anotar(const std::string& id, const fjdx::Estado& e, Reloj::time_point t) {
  std::lock_guard l(mu);
  estadoImp& r = est_[id];
  Cambio c;
  c.anterior = r.E.Estado;
  c.cambio = e.Estado != c.anterior;
  const double pctPrevio = r.E.Pct;
  r.E = e;
  r.Visto = t;
  if (c.cambio) {
    r.previo = c.anterior;
    prodT_ = Reloj::time_point{};  // the next planDe reads the plan afresh
    ++genPlan_;
  }
  // Progress is compared with the status just before, not with the last
  // upload, so a slow creep is uploaded only by the 60-second rule.
  c.subir = c.cambio || (std::abs(e.Pct - pctPrevio) >= 2 && t - r.subido > 15s) || t - r.subido > 60s;
  if (c.subir) r.subido = t;
  return c;
}

void Conector::subidaFallida(const ImpCfg& imp, const Error& err) {
  if (log_) log_("No se pudo subir el estado de " + imp.Nombre + ": " + err.texto());
  std::lock_guard l(mu);
  est_[imp.ID].subido = Reloj::time_point{};  // the next status uploads again
}

void Conector::contarConexion(const ImpCfg& imp, const fjdx::Estado& e, const Cambio& c) {
  if (!c.cambio || !log_) return;
  const bool antesSin = c.anterior.empty() || c.anterior == "offline";
  if (e.Estado == "offline") {
    if (!c.anterior.empty()) log_(imp.Nombre + ": sin conexión. " + e.Error);
  } else if (antesSin) {
    log_(imp.Nombre + ": conectada (" + nombreEstado(e.Estado) + ")");
  }
}

bool Conector::tocaPedido(const std::string& id, const fjdx::Estado& e, bool cambio, Reloj::time_point t) {
  if (e.Estado != "printing" && e.Estado != "finish") return false;
  std::lock_guard l(mu);
  estadoImp& r = est_[id];
  if (!cambio && t - r.pedido <= 180s) return false;
  r.pedido = t;
  return true;
}

}  // namespace fjdx
