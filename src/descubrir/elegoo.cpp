#include "descubrir/elegoo.hpp"

#include <set>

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

// descubrirElegoo: the probe to every target, one after the other.
asio::awaitable<std::vector<Encontrada>> descubrirElegoo(Ctx ctx, std::vector<Red> redes, const OpcionesBusqueda& op) {
  std::vector<std::string> destinos;
  destinos.push_back(op.destinoElegooTodos);
  for (const Red& r : redes)
    destinos.push_back(std::to_string(r[0]) + "." + std::to_string(r[1]) + "." + std::to_string(r[2]) +
                       ".255:" + std::to_string(op.puertoElegoo));
  std::vector<Encontrada> lista;
  std::set<std::string> vistas;
  for (const auto& destino : destinos) {
    auto respuestas = co_await elegooPreguntar(ctx, destino, op.limiteElegoo);
    if (!respuestas) continue;  // counts as no replies
    for (const Json& d : *respuestas) {
      Encontrada e;
      e.Tipo = "elegoo";
      e.IP = str(campo(d, "MainboardIP"));
      if (e.IP.empty() || !vistas.insert(e.IP).second) continue;
      e.Modelo = str(campo(d, "MachineName"));
      e.Nombre = str(campo(d, "Name"));
      if (e.Nombre.empty()) e.Nombre = e.Modelo;
      e.Serie = str(campo(d, "MainboardID"));
      lista.push_back(std::move(e));
    }
  }
  co_return lista;
}

asio::awaitable<std::vector<Encontrada>> descubrirElegoo(Ctx ctx, std::vector<Red> redes) {
  return descubrirElegoo(std::move(ctx), std::move(redes), opcionesBusqueda());
}

}  // namespace fjdx
