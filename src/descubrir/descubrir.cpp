// The discovery run: the three methods side by side, each adding its whole
// list to the merge table when it ends, then the table in order.
#include "descubrir/descubrir.hpp"

#include "descubrir/bambu.hpp"
#include "descubrir/elegoo.hpp"
#include "descubrir/escaneo.hpp"
#include "red/grupo.hpp"

#include "comun/texto.hpp"

namespace fjdx {

namespace {

// Each method's records reach the table in the method's order, as soon as
// it ends: the run's "last reported wins" is the order the methods end.
asio::awaitable<void> aportar(asio::awaitable<std::vector<Encontrada>> metodo, TablaEncontradas& tabla) {
  std::vector<Encontrada> l = co_await std::move(metodo);
  for (auto& e : l) {
    // Names and notes come from the devices themselves: bounded like any
    // text from outside before they reach the page.
    std::string* textos[] = {&e.Nombre, &e.Modelo, &e.Serie, &e.Nota};
    for (std::string* t : textos)
      if (t->size() > kMaxCita) *t = acotar(*t);
    tabla.agregar(std::move(e));
  }
}

}  // namespace

asio::awaitable<std::vector<Encontrada>> Descubrir(Ctx ctx, std::optional<std::vector<Red>> redes,
                                                   const OpcionesBusqueda& op) {
  const std::vector<Red> lasRedes = redes ? std::move(*redes) : redesLocales();
  TablaEncontradas tabla;
  Grupo metodos(ctx->ioc());
  metodos.lanzar(aportar(descubrirBambu(ctx, op.escuchaBambu, op), tabla));
  metodos.lanzar(aportar(descubrirElegoo(ctx, lasRedes, op), tabla));
  metodos.lanzar(aportar(escanear(ctx, lasRedes, op), tabla));
  co_await metodos.esperar();
  co_return tabla.lista();
}

asio::awaitable<std::vector<Encontrada>> Descubrir(Ctx ctx, std::optional<std::vector<Red>> redes) {
  return Descubrir(std::move(ctx), std::move(redes), opcionesBusqueda());
}

}  // namespace fjdx
