// The socket half of Bambu Lab discovery: one search datagram to each
// target, then listening in short slices until the window closes.
#include <boost/asio/ip/address.hpp>

#include <set>

#include "descubrir/bambu.hpp"
#include "red/udp.hpp"

namespace fjdx {

namespace {

// A longer datagram is cut here: no Bambu answer comes near it, and what a
// printer says after 4096 bytes is not read.
constexpr std::size_t kMaxDatagrama = 4096;

// Port 2021 is where printers also announce themselves unasked; when
// another program holds it, answers to our search still reach a free port.
Res<std::unique_ptr<SocketUDP>> abrirSocket(asio::io_context& ioc, int puerto) {
  OpcionesUDP op;
  op.puerto = puerto;
  auto s = SocketUDP::abrir(ioc, op);
  if (s) return s;
  op.puerto = 0;
  return SocketUDP::abrir(ioc, op);
}

}  // namespace

asio::awaitable<std::vector<Encontrada>> descubrirBambu(Ctx ctx, std::chrono::steady_clock::duration escucha,
                                                        const OpcionesBusqueda& op) {
  std::vector<Encontrada> lista;
  auto s = abrirSocket(ctx->ioc(), op.puertoSSDP);
  if (!s) co_return lista;
  SocketUDP& sock = **s;
  const std::string busqueda(kBusquedaSSDP);
  for (const auto& destino : op.destinosSSDP) {
    // A target that does not resolve, or a send that fails, is skipped.
    (void)co_await sock.enviar(ctx, destino, busqueda);
  }
  std::set<std::string> vistos;
  const auto fin = std::chrono::steady_clock::now() + escucha;
  while (std::chrono::steady_clock::now() < fin && !ctx->terminado()) {
    auto plazo = std::min(fin, std::chrono::steady_clock::now() + op.rodajaSSDP);
    auto d = co_await sock.recibir(ctx, plazo);
    if (!d) continue;
    if (d->datos.size() > kMaxDatagrama) d->datos.resize(kMaxDatagrama);
    // Our own search looped back to this socket (it went to port 2021's
    // broadcast, where we listen), or another computer's search: a
    // question, not an answer.
    if (esBusquedaSSDP(d->datos)) continue;
    auto [e, hay] = parseSSDPBambu(d->datos, d->remitente);
    if (!hay || !vistos.insert(e.Serie + e.IP).second) continue;
    lista.push_back(std::move(e));
  }
  sock.cerrar();
  co_return lista;
}

asio::awaitable<std::vector<Encontrada>> descubrirBambu(Ctx ctx, std::chrono::steady_clock::duration escucha) {
  return descubrirBambu(std::move(ctx), escucha, opcionesBusqueda());
}

}  // namespace fjdx
