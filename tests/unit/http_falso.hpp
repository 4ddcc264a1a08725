#pragma once
// A tiny HTTP peer for tests, written on raw sockets (not on the HTTP library
// the program uses, so the two cannot share a bug). It runs on the test's
// io_context, records each request's head and answers with a fixed text, or
// stays silent when `silencio` is set.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>
#include <vector>

#include "http_guion.hpp"

namespace fjdx::prueba {

namespace asio = boost::asio;
using asio::ip::tcp;

struct HttpFalso : std::enable_shared_from_this<HttpFalso> {
  explicit HttpFalso(asio::io_context& ioc) : acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  static std::shared_ptr<HttpFalso> iniciar(asio::io_context& ioc) {
    auto f = std::make_shared<HttpFalso>(ioc);
    asio::co_spawn(ioc, f->aceptar(f), asio::detached);
    return f;
  }
  int puerto() const { return acc.local_endpoint().port(); }
  void parar() { acc.close(); }

  // Answers `cuerpo` as a JSON 200 (or `estado`).
  void responder(std::string cuerpo, int estado = 200) {
    respuesta = "HTTP/1.1 " + std::to_string(estado) + " X\r\nContent-Type: application/json\r\n"
                "Content-Length: " + std::to_string(cuerpo.size()) + "\r\nConnection: close\r\n\r\n" + cuerpo;
  }

  tcp::acceptor acc;
  std::string respuesta = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  bool silencio = false;
  std::vector<std::string> peticiones;  // each request's head

 private:
  asio::awaitable<void> aceptar(std::shared_ptr<HttpFalso> self) {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acc.get_executor(), atender(self, std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> atender(std::shared_ptr<HttpFalso> self, tcp::socket s) {
    auto leida = co_await leerPeticion(s);
    if (!leida) co_return;
    self->peticiones.push_back(leida->cabeza);
    if (self->silencio) {
      asio::steady_timer t(s.get_executor(), std::chrono::seconds(30));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    co_await asio::async_write(s, asio::buffer(self->respuesta), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ig;
    s.shutdown(tcp::socket::shutdown_both, ig);
  }
};

// A loopback port that refuses every connection while this lives: a socket
// keeps it bound without listening, so no other process can start listening
// on it meanwhile, as it could on a port only found free and let go.
class PuertoCerrado {
 public:
  explicit PuertoCerrado(asio::io_context& ioc) : s_(ioc) {
    s_.open(tcp::v4());
    s_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  int puerto() const { return s_.local_endpoint().port(); }

 private:
  tcp::socket s_;
};

}  // namespace fjdx::prueba
