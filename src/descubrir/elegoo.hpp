#pragma once
// The Elegoo SDCP identity probe: the 6 bytes "M99999" sent over UDP make a
// printer reply with a JSON object whose "Data" names its address, mainboard
// id, name and model.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "comun/json.hpp"
#include "comun/tipos.hpp"
#include "descubrir/opciones.hpp"
#include "descubrir/redes.hpp"
#include "red/contexto.hpp"

namespace fjdx {

// Sends the probe to `destino` ("host:port", the host an IPv4 address or
// name) and gathers the replies' "Data" objects (an empty object for a reply
// without one) for at most `limite`. A reply that is not a JSON object is
// ignored; an empty "MainboardIP" is filled with the sender's address. Only a
// target containing "255.255.255.255" listens for the whole limit; any other
// returns at its first valid reply. An empty list with no error means nobody
// answered in time. Errors: the socket cannot be opened, the target does not
// resolve, or the datagram cannot be sent.
asio::awaitable<Res<std::vector<Json>>> elegooPreguntar(Ctx ctx, std::string destino,
                                                        std::chrono::steady_clock::duration limite);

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
