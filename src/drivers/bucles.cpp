// The two loops every driver runs in: polling (HTTP families) and
// reconnecting sessions (families that keep a connection open).
#include "drivers/bucles.hpp"
#include "drivers/mensajes.hpp"
#include "red/espera.hpp"

namespace fjdx {

asio::awaitable<void> sondeo(Ctx ctx, TiemposSondeo t, AlEstado alEstado, Lectura leer) {
  int fallos = 0;
  for (;;) {
    auto hijo = Contexto::conPlazo(ctx, t.plazoLectura);
    Res<Estado> r = co_await leer(hijo);
    hijo->cancelar();  // released as soon as the read is back
    if (ctx->terminado()) co_return;
    if (!r) {
      ++fallos;
      // Only the first failure of a run, then every tenth, reaches the user:
      // a printer that is switched off must not flood the site.
      if (fallos == 1 || fallos % 10 == 0) {
        Estado e = offline(mensajeError(r.error()));
        co_await alEstado(std::move(e));
      }
    } else {
      fallos = 0;
      Estado e = std::move(*r);
      co_await alEstado(std::move(e));
    }
    if (!co_await espera(ctx, t.intervalo)) co_return;
  }
}

asio::awaitable<void> reconectar(Ctx ctx, TiemposReconexion t, AlEstado alEstado, Sesion sesion,
                                 std::function<std::string(const Error&)> mensaje) {
  Duracion pausa = t.primera;
  while (!ctx->terminado()) {
    Error err = co_await sesion(ctx, alEstado);
    if (ctx->terminado()) co_return;
    Estado e = offline(mensaje(err));
    co_await alEstado(std::move(e));
    bool siguio = false;
    if (t.esperar) siguio = co_await t.esperar(ctx, pausa);
    else siguio = co_await espera(ctx, pausa);
    if (!siguio) co_return;
    // The test comes before the doubling, so the waits go 5, 10, 20, 40, 80,
    // 80 … and the delay is never reset, not even after a long session.
    if (pausa < t.tope) pausa *= 2;
  }
}

}  // namespace fjdx
