#include "red/udp.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <charconv>

#include "red/bajo.hpp"
#include "red/fallos.hpp"
#include "red/marcar.hpp"

namespace fjdx {

namespace {

using udp = asio::ip::udp;
using boost::system::error_code;
// Large enough for any announcement a printer sends; a longer datagram is cut.
constexpr std::size_t kTamRecepcion = 8192;

}  // namespace

struct SocketUDP::Impl {
  explicit Impl(asio::io_context& ioc) : ioc(ioc), s(ioc), resolver(ioc) {}
  asio::io_context& ioc;
  udp::socket s;
  // Names are looked up with the TCP resolver, asked for IPv4 only: a name's
  // addresses are the same for a datagram, and one resolver's code then
  // serves the dial and the datagrams.
  asio::ip::tcp::resolver resolver;
  std::array<char, kTamRecepcion> buf{};

  // Where the datagram goes: an IPv4 literal as it is, an IPv6 literal
  // refused without asking anyone, a name looked up for IPv4 only.
  asio::awaitable<Res<udp::endpoint>> resolver4(const Ctx& ctx, const HostPuerto& d) {
    error_code ec;
    auto ip = asio::ip::make_address(d.host, ec);
    if (!ec) {
      if (!ip.is_v4()) co_return falla("address " + d.host + ": no es una dirección IPv4");
      co_return udp::endpoint(ip, d.puerto);
    }
    auto [fin, er, res] =
        co_await resolver.async_resolve(asio::ip::tcp::v4(), d.host, std::to_string(d.puerto), bajo(ctx));
    if (fin) co_return falla(fin);
    if (er || res.empty()) co_return falla(errorDeRed(er ? er : asio::error::host_not_found, "lookup " + d.host));
    const auto ep = res.begin()->endpoint();
    co_return udp::endpoint(ep.address(), ep.port());
  }
};

SocketUDP::SocketUDP(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketUDP::~SocketUDP() { cerrar(); }

Res<std::unique_ptr<SocketUDP>> SocketUDP::abrir(asio::io_context& ioc, OpcionesUDP op) {
  auto impl = std::make_unique<Impl>(ioc);
  error_code ec;
  auto& s = impl->s;
  s.open(udp::v4(), ec);
  if (!ec && op.reusar) s.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) s.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec && op.bufferEnvio > 0) s.set_option(asio::socket_base::send_buffer_size(op.bufferEnvio), ec);
  if (!ec) s.bind(udp::endpoint(udp::v4(), static_cast<unsigned short>(op.puerto)), ec);
  if (ec) return falla(errorDeRed(ec, "listen udp :" + std::to_string(op.puerto)));
  return std::unique_ptr<SocketUDP>(new SocketUDP(std::move(impl)));
}

int SocketUDP::puerto() const {
  error_code ec;
  auto ep = impl_->s.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void SocketUDP::cerrar() {
  error_code ignorado;
  if (impl_ && impl_->s.is_open()) impl_->s.close(ignorado);
}

asio::awaitable<Error> SocketUDP::enviar(Ctx ctx, std::string destino, std::string datos) {
  auto d = partirDireccion(destino);
  if (!d) co_return d.error();
  auto ep = co_await impl_->resolver4(ctx, *d);
  if (!ep) co_return ep.error();
  const std::string paso = "write udp " + ep->address().to_string() + ":" + std::to_string(ep->port());
  // A datagram leaves at once or not at all; the context can only cut a send
  // that the system holds back.
  auto [fin, ec, n] = co_await impl_->s.async_send_to(asio::buffer(datos), *ep, bajo(ctx));
  if (fin) co_return fin;
  co_return errorDeRed(ec, paso);
}

asio::awaitable<Res<Datagrama>> SocketUDP::recibir(Ctx ctx, std::chrono::steady_clock::time_point plazo) {
  // Cutting the read keeps the socket open for the next one.
  udp::endpoint de;
  auto [fin, ec, n] = co_await impl_->s.async_receive_from(asio::buffer(impl_->buf), de,
                                                            bajo(ctx, plazo - std::chrono::steady_clock::now(), "read udp"));
  if (fin) co_return falla(fin);
  if (ec) co_return falla(errorDeRed(ec, "read udp"));
  co_return Datagrama{std::string(impl_->buf.data(), n), de.address().to_string(), de.port()};
}

}  // namespace fjdx
