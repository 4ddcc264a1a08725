/*
 * Runs a WebSocket session as two coroutines over one connection. The reader passes JSON objects
 * to the family's callback until a read fails, while the keeper sends its messages at intervals.
 * conGuardian joins them, and its error is returned once the socket is closed.
 */
#include "drivers/sesion_ws.hpp"

#include <chrono>

#include "red/espera.hpp"
#include "red/guardian.hpp"
#include "red/ws.hpp"

namespace fjdx {

asio::awaitable<Error> sesionWS(Ctx ctx, const SesionWS& s) {
  auto con = co_await wsConectar(ctx, s.url);
  if (!con) co_return con.error();
  ConexionWS& ws = **con;
  (void)co_await ws.enviar(ctx, s.peticion());

  const auto plazo = std::chrono::duration_cast<std::chrono::milliseconds>(s.plazoLectura);
  Lector leer = [&]() -> asio::awaitable<Error> {
    for (;;) {
      auto m = co_await ws.leer(ctx, plazo);
      if (!m) co_return m.error();
      auto j = leerJSON(*m);
      if (!j || !j->is_object()) continue;
      co_await s.alMensaje(*j);
    }
  };
  Guardian mantener = [&](Ctx fin) -> asio::awaitable<void> {
    // The wait comes first, so the first round goes out one latido after the start.
    while (co_await espera(fin, s.latido)) {
      std::vector<std::string> ronda = s.mantener();
      for (std::string& m : ronda) (void)co_await ws.enviar(fin, std::move(m));
    }
  };
  Error err = co_await conGuardian(ctx, std::move(leer), std::move(mantener));
  co_await ws.cerrar();
  co_return err;
}

}  // namespace fjdx
