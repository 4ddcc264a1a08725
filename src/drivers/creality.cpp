#include "drivers/creality.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "comun/tiempo.hpp"
#include "drivers/campos.hpp"
#include "red/espera.hpp"
#include "red/guardian.hpp"
#include "red/ws.hpp"

namespace fjdx {

namespace {

// The members this driver reads; anything else a printer sends is ignored.
constexpr std::array<const char*, 10> kSeguidos = {
    "state", "printProgress", "printLeftTime", "printFileName", "nozzleTemp",
    "bedTemp0", "layer", "TotalLayer", "deviceState", "err"};

std::string estadoCreality(int s) {
  switch (s) {
    case 1: return "printing";
    case 2: return "finish";
    case 3:
    case 4: return "failed";
    case 5: return "paused";
    default: return "idle";
  }
}

}  // namespace

Estado desdeCreality(const Json& raw) {
  Estado e;
  e.Estado = estadoCreality(truncar(num(campo(raw, "state"))));
  const double p = num(campo(raw, "printProgress"));
  // Some firmwares leave "state" out while printing; the machine's own state
  // 1 with a job part-way through says the same.
  if (e.Estado == "idle" && raw.is_object() && raw.contains("deviceState") &&
      truncar(num(campo(raw, "deviceState"))) == 1 && p > 0 && p < 100)
    e.Estado = "printing";
  e.Pct = limita(p);
  // Some firmware reports a negative time left; no time is left then.
  e.Restante = std::max(0, truncar(redondea(num(campo(raw, "printLeftTime")) / 60, 0)));
  e.Archivo = baseArchivo(str(campo(raw, "printFileName")));
  e.Capa = truncar(num(campo(raw, "layer")));
  e.Capas = truncar(num(campo(raw, "TotalLayer")));
  e.TBoq = redondea(num(campo(raw, "nozzleTemp")), 0);
  e.TCama = redondea(num(campo(raw, "bedTemp0")), 0);
  if (e.Estado == "finish") {
    e.Pct = 100;
    e.Restante = 0;
  }
  const Json& codigo = campo(mapa(campo(raw, "err")), "errcode");
  if (num(codigo) != 0) e.Error = "Error de la impresora " + str(codigo);
  return e;
}

std::string peticionParametros() {
  Json j = {{"method", "get"}, {"params", {{"ReqPrinterPara", 1}}}};
  return aTexto(j) + "\n";
}

std::string latidoCreality(const std::string& hora) {
  Json j = {{"ModeCode", "heart_beat"}, {"msg", hora}};
  return aTexto(j) + "\n";
}

asio::awaitable<Error> creality::sesion(Ctx ctx, const AlEstado& alEstado) {
  std::string url = "ws://" + hostPuerto(c.IP, c.Puerto, 9999) + "/";
  auto con = co_await wsConectar(ctx, url);
  if (!con) co_return con.error();
  ConexionWS& ws = **con;
  // Send errors are left to the read loop: a broken connection shows there.
  (void)co_await ws.enviar(ctx, peticionParametros());

  const auto plazo = std::chrono::duration_cast<std::chrono::milliseconds>(tiempos.plazoLectura);
  Lector leer = [&]() -> asio::awaitable<Error> {
    for (;;) {
      auto m = co_await ws.leer(ctx, plazo);
      if (!m) co_return m.error();
      auto j = leerJSON(*m);
      if (!j || !j->is_object()) continue;
      bool alguno = false;
      for (const char* k : kSeguidos) {
        auto it = j->find(k);
        if (it == j->end()) continue;
        raw[k] = *it;  // replaced whole, nested objects included
        alguno = true;
      }
      if (!alguno) continue;
      Estado e = desdeCreality(raw);
      co_await alEstado(std::move(e));
    }
  };
  // The printer drops a connection that stays quiet on our side.
  Guardian latir = [&](Ctx fin) -> asio::awaitable<void> {
    while (co_await espera(fin, tiempos.latido)) {
      std::string latido = latidoCreality(horaLocal("%Y-%m-%d %H:%M:%S"));
      (void)co_await ws.enviar(fin, std::move(latido));
    }
  };
  Error err = co_await conGuardian(ctx, std::move(leer), std::move(latir));
  co_await ws.cerrar();
  co_return err;
}

asio::awaitable<void> creality::Run(Ctx ctx, AlEstado alEstado) {
  raw = Json::object();
  Sesion s = [this](Ctx x, const AlEstado& a) { return sesion(x, a); };
  std::function<std::string(const Error&)> mensaje = mensajeError;
  co_await reconectar(ctx, reconexion, std::move(alEstado), std::move(s), std::move(mensaje));
}

}  // namespace fjdx
