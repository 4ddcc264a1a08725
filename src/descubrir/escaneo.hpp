#pragma once
// The port scan: every host of each /24 network is tried on the families'
// TCP ports (the family table), and every host with an open port is asked,
// by HTTP or WebSocket, what it is. Finds the printers that announce
// themselves to nobody.
#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>
#include <vector>

#include "comun/tipos.hpp"
#include "descubrir/opciones.hpp"
#include "descubrir/redes.hpp"
#include "red/contexto.hpp"

namespace fjdx {

// "a.b.c.1" … "a.b.c.254" for each network, in network order and then host
// order; a host already listed (two networks in one /24) is not listed again.
std::vector<std::string> listaHosts(const std::vector<Red>& redes);

// The scan: op.trabajadores connection workers take the jobs (host, port) in
// host order and then port order through a queue of op.cola entries, each
// connect limited to op.limiteConexion; the open ports go back through a
// second queue. Each host with an open port gets one identification task,
// started as soon as all its ports have been tried.
// Returns at most one record per host, in no particular order. Once the
// context has ended, the remaining jobs are dropped without connecting.
asio::awaitable<std::vector<Encontrada>> escanear(Ctx ctx, std::vector<Red> redes, const OpcionesBusqueda& op);
asio::awaitable<std::vector<Encontrada>> escanear(Ctx ctx, std::vector<Red> redes);

}  // namespace fjdx
