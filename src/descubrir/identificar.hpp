#pragma once
// Identification of one host of the port scan by what its open ports answer.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comun/tipos.hpp"
#include "descubrir/opciones.hpp"
#include "red/contexto.hpp"
#include "red/http.hpp"

namespace fjdx {

// The record for a host, or nothing. The families are tried in this order and
// the first that recognises the host decides: Klipper (GET /server/info on
// the Moonraker ports, a 200 whose body contains "klippy"), PrusaLink and
// OctoPrint (GET /api/version and, for OctoPrint, "/" on the web ports),
// Creality (probarCreality, when its port is open), Flashforge and Elegoo
// (an open port alone decides). A record's port is left 0 when it is the
// family's default.
asio::awaitable<std::optional<Encontrada>> identificar(Ctx ctx, std::string host,
                                                       std::vector<std::uint16_t> abiertos,
                                                       const OpcionesBusqueda& op);

// Opens ws://host:<creality port>/ (op.conexionCreality at most), asks for
// the printer's parameters and waits op.escuchaCreality for an object with
// "printProgress", "nozzleTemp" or "model". A host that accepts the
// handshake is reported as a Creality printer even if it never answers; one
// that does not is no printer (false).
asio::awaitable<std::pair<Encontrada, bool>> probarCreality(Ctx ctx, std::string host,
                                                            const OpcionesBusqueda& op);

// The readers of what a host answered, apart from the requests:
// "hostname" of a JSON object's "result" (or of the object itself when
// `enResult` is false); "" when the text is not a JSON object.
std::string nombreEnRespuesta(std::string_view cuerpo, bool enResult);
// What the answer to "/api/version" on web port `puerto` (0 for the default)
// says the host is: PrusaLink when its body or Server header names it, or
// when it refuses with a Digest challenge (named after its "hostname" when
// the body has one); else OctoPrint when either names that; else nothing
// (the caller then looks at "/").
std::optional<Encontrada> porVersion(const RespuestaHTTP& v, const std::string& host, int puerto);
// One message of the Creality probe: a JSON object with "printProgress",
// "nozzleTemp" or "model" fills e's name ("hostname" trimmed, else
// "Creality" and the model; never empty) and model, and is true; anything
// else leaves e and is false.
bool leerAvisoCreality(std::string_view mensaje, Encontrada& e);

// GET `url` limited to `limite` (3 seconds in the search): the status (0,
// with no headers and no body, when no answer came), the header fields and at
// most 256 KiB of the body, whatever the status. Never an error: a failure is
// status 0.
asio::awaitable<RespuestaHTTP> getTexto(Ctx ctx, std::string url, std::chrono::steady_clock::duration limite);

}  // namespace fjdx
