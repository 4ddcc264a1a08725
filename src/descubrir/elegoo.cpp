/*
 * Gathers printers from UDP replies: each target is probed in turn and its replies become records,
 * with one set of addresses spanning all the targets. A printer that answers both the general
 * broadcast and its own network's is therefore listed once, from the earlier reply.
 */
#include "descubrir/elegoo.hpp"

#include <set>

#include "comun/campos.hpp"
#include "drivers/elegoo.hpp"

namespace fjdx {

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
      // An empty address is dropped before it reaches the set; for one already seen, insert gives
      // false.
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
  // The coroutine reads the options by reference after it suspends, so they must outlive the
  // awaitable; this static object does.
  return descubrirElegoo(std::move(ctx), std::move(redes), opcionesBusqueda());
}

}  // namespace fjdx
