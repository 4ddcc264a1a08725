#pragma once
// A tiny UDP peer for tests, on Asio's own socket (not on the program's UDP
// module, so the two cannot share a bug). Bound to 127.0.0.1 at a free port;
// it records every datagram it receives and answers each with the texts of
// `respuestas`, in order, sent back to the sender. With no answers it only
// listens.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace fjdx::prueba {

namespace asio = boost::asio;

struct UdpFalso : std::enable_shared_from_this<UdpFalso> {
  explicit UdpFalso(asio::io_context& ioc)
      : s(ioc, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  static std::shared_ptr<UdpFalso> iniciar(asio::io_context& ioc, std::vector<std::string> respuestas = {}) {
    auto f = std::make_shared<UdpFalso>(ioc);
    f->respuestas = std::move(respuestas);
    asio::co_spawn(ioc, f->atender(f), asio::detached);
    return f;
  }
  int puerto() const { return s.local_endpoint().port(); }
  void parar() {
    boost::system::error_code ig;
    s.close(ig);
  }

  asio::ip::udp::socket s;
  std::vector<std::string> respuestas;
  std::vector<std::string> recibidos;

 private:
  static asio::awaitable<void> atender(std::shared_ptr<UdpFalso> self) {
    constexpr auto t = asio::as_tuple(asio::use_awaitable);
    char buf[2048];
    for (;;) {
      asio::ip::udp::endpoint de;
      auto [ec, n] = co_await self->s.async_receive_from(asio::buffer(buf), de, t);
      if (ec) co_return;
      self->recibidos.emplace_back(buf, n);
      for (const auto& r : self->respuestas) co_await self->s.async_send_to(asio::buffer(r), de, t);
    }
  }
};

}  // namespace fjdx::prueba
