#pragma once
// Flujo: a connected byte stream to a peer, plain TCP or TLS, for protocols
// the program frames itself (MQTT).
//
// Reads and writes are bounded by the caller's context and by a time point
// or limit of their own; when either ends, the connection is closed (a read
// or write cut half-way leaves the stream unusable) and the error says why:
// the context's error, or "read: i/o timeout" / "write: i/o timeout"
// (Fallo::agotado) when the operation's own bound passed.
//
// One read and one write may be in flight at once (a listening task and a
// writing task); callers serialise their writes (see Turno). io thread only.
// Destroying a Flujo closes it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "comun/error.hpp"
#include "red/contexto.hpp"

namespace fjdx {

class Flujo {
 public:
  using Instante = std::chrono::steady_clock::time_point;
  virtual ~Flujo() = default;
  // Reads at least one byte, at most n, into p. EOF is an error ("EOF").
  virtual asio::awaitable<Res<std::size_t>> leerAlgo(Ctx ctx, char* p, std::size_t n, Instante hasta) = 0;
  // Writes all of `datos` in one write.
  virtual asio::awaitable<Error> escribir(Ctx ctx, std::string_view datos,
                                          std::chrono::steady_clock::duration limite) = 0;
  // Closes the connection at once; operations in flight end with an error.
  virtual void cerrar() = 0;
};

// Dials `direccion` ("host:port" or "[v6]:port") and, with `tls`, makes the
// TLS handshake with the printers' settings (no certificate check: see
// tls.hpp), all within `limite` and the context. Errors as marcar's, and
// "tls: …" for a failed handshake.
asio::awaitable<Res<std::unique_ptr<Flujo>>> abrirFlujo(Ctx ctx, std::string direccion, bool tls,
                                                       std::chrono::steady_clock::duration limite);

}  // namespace fjdx
