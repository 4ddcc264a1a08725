#pragma once
// Bambu Lab discovery: printers answer an SSDP-style search with header lines
// that carry their address ("Location"), serial number ("USN"), model code
// ("DevModel.bambu.com") and name ("DevName.bambu.com").
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comun/tipos.hpp"
#include "descubrir/opciones.hpp"
#include "red/contexto.hpp"

namespace fjdx {

// The search datagram (121 bytes; its HOST line names port 1990 whatever the
// copy's target).
extern const std::string_view kBusquedaSSDP;

// The model name shown to the user for a model code ("C12" → "P1S"); the
// code itself when the table lacks it. Case-sensitive.
std::string modeloBambu(std::string_view codigo);

// One datagram as a found printer. Datagrams that do not mention "bambu" (any
// letter case) give an empty record and false. Header names are read without
// regard to case, values trimmed, a later line wins over an earlier one. The
// address is "Location" when that is an IP address, else `remitente` (the
// sender's address, "" when unknown). The flag says whether the record has an
// address.
std::pair<Encontrada, bool> parseSSDPBambu(std::string_view datagrama, std::string_view remitente);

// True when the datagram is an SSDP search request (its first line starts
// with "M-SEARCH"), not an answer or an announcement: our own search looped
// back to our socket, or another computer's search. The search skips these.
bool esBusquedaSSDP(std::string_view datagrama);

// Sends the search to op.destinosSSDP and listens for `escucha` in slices of
// op.rodajaSSDP; one record per serial number and address, in the order the
// datagrams came. Failures give fewer records, never an error; returns no
// later than one slice after the context ends.
asio::awaitable<std::vector<Encontrada>> descubrirBambu(Ctx ctx, std::chrono::steady_clock::duration escucha,
                                                        const OpcionesBusqueda& op);
asio::awaitable<std::vector<Encontrada>> descubrirBambu(Ctx ctx, std::chrono::steady_clock::duration escucha);

}  // namespace fjdx
