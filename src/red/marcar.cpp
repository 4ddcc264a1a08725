/*
 * Turns a host and port into a connected socket in two steps, and separately parses "host:port"
 * text. The address list from the first step feeds the second, which reuses one socket for its
 * attempts in list order and stops at the first that connects. Failures come back as Res errors
 * carrying the step's name, so callers test the result before using it.
 */
#include "red/marcar.hpp"

#include <charconv>

#include "comun/texto.hpp"
#include "red/bajo.hpp"
#include "red/fallos.hpp"
#include "red/url.hpp"

namespace fjdx {

using tcp = asio::ip::tcp;

asio::awaitable<Res<Extremos>> resolver(Ctx ctx, std::string host, std::uint16_t puerto) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return Extremos{tcp::endpoint(ip, puerto)};
  const std::string paso = "dial tcp " + host + ":" + std::to_string(puerto);
  tcp::resolver r(ctx->ioc());
  auto [fin, er, res] = co_await r.async_resolve(host, std::to_string(puerto), bajo(ctx).nombrado(paso));
  if (fin) co_return falla(fin);
  if (er) co_return falla(errorDeRed(er, "dial tcp: lookup " + host));
  Extremos extremos;
  for (const auto& e : res) extremos.push_back(e.endpoint());
  if (extremos.empty()) co_return falla(errorDeRed(asio::error::host_not_found, "dial tcp: lookup " + host));
  co_return extremos;
}

asio::awaitable<Res<tcp::socket>> marcarA(Ctx ctx, Extremos extremos) {
  tcp::socket sock(ctx->ioc());
  std::string paso = extremos.empty() ? std::string("dial tcp") : "dial tcp " + textoExtremo(extremos.front());
  if (Error fin = bajo(ctx).nombrado(paso).fin()) co_return falla(fin);
  // Stands as the result when the list is empty and the loop never runs.
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& ep : extremos) {
    paso = "dial tcp " + textoExtremo(ep);
    // An open socket cannot be opened again, and the next address may be of the other family (v4,
    // then v6). The close's own result is overwritten by open.
    if (sock.is_open()) sock.close(ec);
    sock.open(ep.protocol(), ec);
    if (ec) continue;
    auto [fin, ek] = co_await sock.async_connect(ep, bajo(ctx).nombrado(paso));
    // The context's end abandons the remaining addresses too; only a connect error moves on to the
    // next.
    if (fin) co_return falla(fin);
    ec = ek;
    if (!ec) break;
  }
  if (ec) co_return falla(errorDeRed(ec, paso));
  co_return std::move(sock);
}

asio::awaitable<Res<tcp::socket>> marcar(Ctx ctx, std::string host, std::uint16_t puerto) {
  auto extremos = co_await resolver(ctx, host, puerto);
  if (!extremos) co_return falla(extremos.error());
  co_return co_await marcarA(ctx, std::move(*extremos));
}

Res<HostPuerto> partirDireccion(std::string_view d) {
  auto malo = [&] { return falla("dirección no válida: " + cita(d)); };
  HostPuerto hp;
  std::string_view puerto;
  if (d.starts_with('[')) {
    auto cierre = d.find(']');
    // "[::1]" with no port gives an empty substr here, not an exception, and is refused.
    if (cierre == std::string_view::npos || d.substr(cierre + 1, 1) != ":") return malo();
    hp.host = std::string(d.substr(1, cierre - 1));
    puerto = d.substr(cierre + 2);
  } else {
    auto dos = d.rfind(':');
    // A second colon means an unbracketed v6 address, where the port would be ambiguous: "::1:80"
    // is refused.
    if (dos == std::string_view::npos || d.find(':') != dos) return malo();
    hp.host = std::string(d.substr(0, dos));
    puerto = d.substr(dos + 1);
  }
  unsigned v = 0;
  auto [fin, ec] = std::from_chars(puerto.data(), puerto.data() + puerto.size(), v);
  // The whole text must be digits: "80x" stops early, "" is invalid, and 70000 parses but exceeds
  // the range, which keeps the narrowing below lossless.
  if (hp.host.empty() || ec != std::errc() || fin != puerto.data() + puerto.size() || v == 0 || v > 65535)
    return malo();
  hp.puerto = static_cast<std::uint16_t>(v);
  return hp;
}

}  // namespace fjdx
