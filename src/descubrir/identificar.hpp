#pragma once
// Identification of one host of the port scan by what its open ports answer.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "comun/tipos.hpp"
#include "descubrir/opciones.hpp"
#include "red/contexto.hpp"

namespace fjdx {

// The record for a host, or nothing. The recognisers of the family table are
// tried by their turn, each once and only when one of its family's ports is
// open, and the first that recognises the host decides: Klipper (its
// Moonraker ports), PrusaLink and OctoPrint (their web ports), Creality (its
// WebSocket), Flashforge and Elegoo (an open port alone decides). A record's
// port is left 0 when it is the family's default, and its note is the
// family's.
asio::awaitable<std::optional<Encontrada>> identificar(Ctx ctx, std::string host,
                                                       std::vector<std::uint16_t> abiertos,
                                                       const OpcionesBusqueda& op);

// The ports the scan tries on every host: each family's search ports, moved
// where op.desvios says, in the table's order, each once.
std::vector<std::uint16_t> puertosEscaneo(const OpcionesBusqueda& op);

}  // namespace fjdx
