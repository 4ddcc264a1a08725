#pragma once
// What the families' recognisers share: the bounded GET of a scanned host,
// the readers of its answers, and the one recogniser two families share
// (PrusaLink and OctoPrint answer on the same web ports, and "/api/version"
// tells them apart).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "comun/tipos.hpp"
#include "drivers/familia.hpp"
#include "red/contexto.hpp"
#include "red/http.hpp"

namespace fjdx {

// A search's record of a host: type, address, name and port (0 for the
// family's default).
Encontrada registroEncontrada(std::string tipo, const std::string& host, std::string nombre, int puerto = 0);

// "http://host:port" + ruta, an IPv6 host in brackets.
std::string urlHost(const std::string& host, std::uint16_t puerto, std::string_view ruta);

// GET `url` limited to `limite` (3 seconds in the search): the status (0,
// with no headers and no body, when no answer came), the header fields and at
// most 256 KiB of the body, whatever the status. Never an error: a failure is
// status 0.
asio::awaitable<RespuestaHTTP> getTexto(Ctx ctx, std::string url, std::chrono::steady_clock::duration limite);

// "hostname" of a JSON object's "result" (or of the object itself when
// `enResult` is false); "" when the text is not a JSON object.
std::string nombreEnRespuesta(std::string_view cuerpo, bool enResult);

// What the answer to "/api/version" on web port `puerto` (0 for the default)
// says the host is: PrusaLink when its body or Server header names it, or
// when it refuses with a Digest challenge (named after its "hostname" when
// the body has one); else OctoPrint when either names that; else nothing
// (the caller then looks at "/").
std::optional<Encontrada> porVersion(const RespuestaHTTP& v, const std::string& host, int puerto);

// PrusaLink and OctoPrint, on each open web port in order: "/api/version"
// (porVersion), then "/" naming OctoPrint.
asio::awaitable<std::optional<Encontrada>> reconocerWeb(Ctx ctx, const HostEscaneado& h,
                                                        const OpcionesReconocer& op);

// The first of the family's ports that is open, or 0: the families that an
// open port alone decides.
std::uint16_t primeroAbierto(const HostEscaneado& h);

}  // namespace fjdx
