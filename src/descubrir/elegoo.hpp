#pragma once
// The Elegoo method of a search: the driver's UDP identity probe
// (elegooPreguntar) sent to every network's broadcast address.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "comun/tipos.hpp"
#include "descubrir/opciones.hpp"
#include "descubrir/redes.hpp"
#include "red/contexto.hpp"

namespace fjdx {

// The Elegoo method of a search: the probe to op.destinoElegooTodos (the
// all-ones broadcast), then to a.b.c.255:op.puertoElegoo of each network (a
// network listed twice is probed twice), one after the other with
// op.limiteElegoo each. One record per address, in the order the replies
// were taken; a probe that fails counts as no replies. Once the context has
// ended the remaining probes end at once.
asio::awaitable<std::vector<Encontrada>> descubrirElegoo(Ctx ctx, std::vector<Red> redes,
                                                         const OpcionesBusqueda& op);
asio::awaitable<std::vector<Encontrada>> descubrirElegoo(Ctx ctx, std::vector<Red> redes);

}  // namespace fjdx
