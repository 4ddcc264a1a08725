#include "descubrir/elegoo.hpp"

#include "comun/texto.hpp"
#include "drivers/campos.hpp"
#include "red/udp.hpp"

namespace fjdx {

asio::awaitable<Res<std::vector<Json>>> elegooPreguntar(Ctx ctx, std::string destino,
                                                        std::chrono::steady_clock::duration limite) {
  OpcionesUDP op;
  op.bufferEnvio = 65536;
  auto s = SocketUDP::abrir(ctx->ioc(), op);
  if (!s) co_return falla(s.error());
  if (Error e = co_await (*s)->enviar(ctx, destino, "M99999")) co_return falla(e);

  // Every printer on a network answers a broadcast, so only then is it worth
  // listening to the end; a single printer has said all it will at once.
  const bool todas = contiene(destino, "255.255.255.255");
  const auto plazo = std::chrono::steady_clock::now() + limite;
  std::vector<Json> respuestas;
  while (!ctx->terminado()) {
    auto d = co_await (*s)->recibir(ctx, plazo);
    if (!d) break;
    auto j = leerJSON(d->datos);
    if (!j || !j->is_object()) continue;
    Json datos = mapa(campo(*j, "Data"));
    if (str(campo(datos, "MainboardIP")).empty()) datos["MainboardIP"] = d->remitente;
    respuestas.push_back(std::move(datos));
    if (!todas) break;
  }
  co_return respuestas;
}

}  // namespace fjdx
