#pragma once
// One session of a family that keeps a WebSocket open (Creality, Elegoo):
// dial, send the family's request, then read while a keeper writes the
// family's keep-alive messages now and then. The family supplies only its
// request, its keeper's messages and what it does with each message.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "comun/json.hpp"
#include "drivers/driver.hpp"

namespace fjdx {

struct SesionWS {
  std::string url;             // "ws://host:port/path"
  Duracion latido;             // between the keeper's rounds
  Duracion plazoLectura;       // a printer silent this long is taken as gone
  // The message sent as soon as the connection is open.
  std::function<std::string()> peticion;
  // The messages of one keeper round, sent in order.
  std::function<std::vector<std::string>()> mantener;
  // Each message that is a JSON object, in arrival order, awaited before the
  // next is read; it may report a status. Other messages are ignored.
  std::function<asio::awaitable<void>(const Json&)> alMensaje;
};

// Runs one session and returns the failure that ended it (dial, read,
// time-out, close, or the context). Send failures are left to the read loop,
// where a broken connection shows. The callbacks run on the calling task's
// thread, one at a time; `s` must stay valid until the session returns.
asio::awaitable<Error> sesionWS(Ctx ctx, const SesionWS& s);

}  // namespace fjdx
