// Status processing: every status a driver reports (or the heartbeat
// re-submits) passes here once.
#include <cmath>

#include "comun/tiempo.hpp"
#include "conector/conector.hpp"
#include "drivers/campos.hpp"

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

Json documentoEstado(const fjdx::Estado& e, const ImpCfg& imp, const std::string& cuando) {
  return Json{{"estado", e.Estado},     {"pct", e.Pct},       {"restante", e.Restante},
              {"archivo", e.Archivo},   {"error", e.Error},   {"capa", e.Capa},
              {"capas", e.Capas},       {"tBoquilla", e.TBoq}, {"tCama", e.TCama},
              {"tipo", imp.Tipo},       {"actualizado", cuando}};
}

std::string pieza(const Json& plan) {
  return str(campo(plan, "u")) + " × " + str(campo(plan, "n"));
}

Aviso avisoDe(const fjdx::Estado& e, const ImpCfg& imp, const std::optional<Json>& plan,
              const std::string& site) {
  std::string base = plan ? pieza(*plan) : (!e.Archivo.empty() ? e.Archivo : "la impresión");
  Aviso a;
  a.Click = site.empty() ? "" : site + "/app.html#prod";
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

asio::awaitable<void> Conector::recibir(Ctx ctx, ImpCfg imp, fjdx::Estado e) {
  if (ctx->terminado()) co_return;  // the run was stopped: nothing is recorded
  acotarTextos(e);
  const Reloj::time_point ahora_ = ahora();
  const std::string cuando = rfc3339(ahora_);

  std::string anterior;
  bool cambio, subir;
  {
    std::lock_guard l(mu);
    estadoImp& r = est_[imp.ID];
    anterior = r.E.Estado;
    cambio = e.Estado != anterior;
    double pctPrevio = r.E.Pct;
    r.E = e;
    r.Visto = ahora_;
    if (cambio) {
      r.previo = anterior;
      prodT_ = Reloj::time_point{};  // the next planDe reads the plan afresh
      ++genPlan_;
    }
    // Progress is compared with the status just before, not with the last
    // upload, so a slow creep is uploaded only by the 60-second rule.
    subir = cambio || (std::abs(e.Pct - pctPrevio) >= 2 && ahora_ - r.subido > 15s) ||
            ahora_ - r.subido > 60s;
    if (subir) r.subido = ahora_;
  }

  if (subir) {
    Error err = co_await nube_->PutDoc(ctx, "e-" + imp.ID, documentoEstado(e, imp, cuando));
    if (err) {
      if (log_) log_("No se pudo subir el estado de " + imp.Nombre + ": " + err.texto());
      std::lock_guard l(mu);
      est_[imp.ID].subido = Reloj::time_point{};
    }
  }

  if (e.Estado == "offline") {
    if (cambio && !anterior.empty() && log_) log_(imp.Nombre + ": sin conexión. " + e.Error);
    co_return;
  }

  if (cambio && (anterior.empty() || anterior == "offline") && log_)
    log_(imp.Nombre + ": conectada (" + nombreEstado(e.Estado) + ")");

  std::optional<Json> plan = co_await planDe(ctx, imp.ID);

  bool pedidoToca = false;
  {
    std::lock_guard l(mu);
    estadoImp& r = est_[imp.ID];
    pedidoToca = plan && (e.Estado == "printing" || e.Estado == "finish") &&
                 (cambio || ahora_ - r.pedido > 180s);
    if (pedidoToca) r.pedido = ahora_;
  }

  if (pedidoToca) {
    std::string idPedido = str(campo(*plan, "o"));
    if (!idPedido.empty()) {
      auto doc = co_await nube_->GetDoc(ctx, idPedido);
      if (doc && *doc && str(campo(**doc, "estado")) == "fabricando") {
        Json pedido = std::move(**doc);
        Json imp_ = pedido["impresion"].is_object() ? pedido["impresion"] : Json::object();
        imp_["imp"] = imp.ID;
        imp_["impNombre"] = imp.Nombre;
        imp_["pieza"] = pieza(*plan);
        imp_["pct"] = e.Estado == "finish" ? 100.0 : e.Pct;
        imp_["restante"] = e.Restante;
        imp_["real"] = true;
        imp_["actualizado"] = cuando;
        pedido["impresion"] = std::move(imp_);
        pedido["actualizado"] = cuando;
        if (!co_await nube_->PutDoc(ctx, idPedido, pedido)) {
          Error err = co_await nube_->Sellar(ctx, std::move(pedido));
          if (err && log_) log_("No se pudo actualizar la página del cliente: " + err.texto());
        }
      }
    }
  }

  if (cambio && !anterior.empty() && anterior != "offline" &&
      (e.Estado == "finish" || e.Estado == "failed" || e.Estado == "paused")) {
    Aviso a = avisoDe(e, imp, plan, site_);
    if (log_) log_(a.Titulo);
    if (avisar_) {
      Error err = co_await avisar_(ctx, a);
      if (err && log_) log_("No se pudo mandar el aviso al móvil: " + err.texto());
    }
  }
}

}  // namespace fjdx
