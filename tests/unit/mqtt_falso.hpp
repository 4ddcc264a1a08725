#pragma once
// A fake MQTT broker for tests, on plain sockets (optionally under TLS with a
// self-signed certificate), with the packet format written from the MQTT
// 3.1.1 standard rather than from the client under test. Each accepted
// connection runs the test's script, which reads the client's packets as raw
// bytes and writes whatever bytes the test wants, well-formed or not.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace fjdx::prueba {

namespace asio = boost::asio;
using asio::ip::tcp;

// Bytes written in tests as hexadecimal pairs: bytes("30 0A 00 03") …
inline std::string bytes(std::string_view hex) {
  std::string s;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') { ++i; continue; }
    s.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return s;
}

// One packet as it came: all its bytes, and its parts.
struct PaqueteCrudo {
  std::string todo;
  unsigned char cabecera = 0;
  std::string cuerpo;
};

class ConexionBroker {
 public:
  ConexionBroker(tcp::socket s, asio::ssl::context* tls) : sock_(std::move(s)) {
    if (tls) tls_.emplace(sock_, *tls);
  }
  asio::awaitable<bool> abrir() {
    if (!tls_) co_return true;
    auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  // The next packet, or nothing when the client closed.
  asio::awaitable<std::optional<PaqueteCrudo>> leer() {
    PaqueteCrudo p;
    unsigned char b = 0;
    if (!co_await leerN(&b, 1)) co_return std::nullopt;
    p.cabecera = b;
    p.todo.push_back(static_cast<char>(b));
    std::size_t largo = 0, mult = 1;
    do {
      if (!co_await leerN(&b, 1)) co_return std::nullopt;
      p.todo.push_back(static_cast<char>(b));
      largo += (b & 127) * mult;
      mult *= 128;
    } while (b & 128);
    p.cuerpo.resize(largo);
    if (largo && !co_await leerN(p.cuerpo.data(), largo)) co_return std::nullopt;
    p.todo += p.cuerpo;
    co_return p;
  }
  asio::awaitable<bool> escribir(std::string datos) {
    auto t = asio::as_tuple(asio::use_awaitable);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (tls_)
      std::tie(ec, n) = co_await asio::async_write(*tls_, asio::buffer(datos), t);
    else
      std::tie(ec, n) = co_await asio::async_write(sock_, asio::buffer(datos), t);
    co_return !ec;
  }
  void cerrar() {
    boost::system::error_code ig;
    sock_.close(ig);
  }
  tcp::socket& socket() { return sock_; }

 private:
  asio::awaitable<bool> leerN(void* p, std::size_t n) {
    auto t = asio::as_tuple(asio::use_awaitable);
    boost::system::error_code ec;
    std::size_t k = 0;
    if (tls_)
      std::tie(ec, k) = co_await asio::async_read(*tls_, asio::buffer(p, n), t);
    else
      std::tie(ec, k) = co_await asio::async_read(sock_, asio::buffer(p, n), t);
    co_return !ec;
  }
  tcp::socket sock_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
};

using GuionBroker = std::function<asio::awaitable<void>(ConexionBroker&)>;

// Listens on 127.0.0.1; runs `guion` for every connection, one after another
// connection in parallel. With `tls`, presents a self-signed certificate.
class BrokerFalso : public std::enable_shared_from_this<BrokerFalso> {
 public:
  static std::shared_ptr<BrokerFalso> iniciar(asio::io_context& ioc, GuionBroker guion, bool tls = false) {
    auto b = std::shared_ptr<BrokerFalso>(new BrokerFalso(ioc, std::move(guion), tls));
    asio::co_spawn(ioc, b->aceptar(b), asio::detached);
    return b;
  }
  int puerto() const { return acc_.local_endpoint().port(); }
  std::string direccion() const { return "127.0.0.1:" + std::to_string(puerto()); }
  int conexiones = 0;

 private:
  BrokerFalso(asio::io_context& ioc, GuionBroker guion, bool tls)
      : acc_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), guion_(std::move(guion)) {
    if (tls) {
      tls_.emplace(asio::ssl::context::tls_server);
      const std::string d = std::string(FJDX_DIR_PRUEBAS) + "/unit/datos/red/";
      tls_->use_certificate_chain_file(d + "ajeno.pem");
      tls_->use_private_key_file(d + "ajeno.key", asio::ssl::context::pem);
    }
  }
  asio::awaitable<void> aceptar(std::shared_ptr<BrokerFalso> self) {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++conexiones;
      asio::co_spawn(acc_.get_executor(), atender(self, std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> atender(std::shared_ptr<BrokerFalso> self, tcp::socket s) {
    ConexionBroker c(std::move(s), self->tls_ ? &*self->tls_ : nullptr);
    if (co_await c.abrir()) co_await self->guion_(c);
  }
  tcp::acceptor acc_;
  GuionBroker guion_;
  std::optional<asio::ssl::context> tls_;
};

}  // namespace fjdx::prueba
