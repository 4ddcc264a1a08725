#pragma once
// A scripted HTTP peer for driver tests, on raw sockets (not on the HTTP
// library the program uses, so the two cannot share a bug). Unlike
// HttpFalso it reads each request whole (head and a Content-Length body) and
// answers through a function of the request, so a test can play a server
// that looks at the path, the headers or the body, or that changes its
// answer from one request to the next. One request per connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fjdx::prueba {

namespace asio = boost::asio;
using asio::ip::tcp;

struct PeticionVista {
  std::string metodo, ruta, cabeza, cuerpo;
  // The value of a header ("" when absent); names compared without case.
  std::string cabecera(std::string nombre) const {
    auto bajo = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    const std::string buscado = bajo(nombre) + ":";
    std::size_t p = cabeza.find("\r\n");
    while (p != std::string::npos && p + 2 < cabeza.size()) {
      std::size_t fin = cabeza.find("\r\n", p + 2);
      std::string linea = cabeza.substr(p + 2, fin == std::string::npos ? std::string::npos : fin - p - 2);
      if (bajo(linea.substr(0, buscado.size())) == buscado) {
        std::string v = linea.substr(buscado.size());
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
      }
      p = fin;
    }
    return "";
  }
  // Every header line of the head as (name, value), in order, the value
  // without its leading blanks.
  std::vector<std::pair<std::string, std::string>> cabeceras() const {
    std::vector<std::pair<std::string, std::string>> cs;
    std::size_t p = cabeza.find("\r\n");
    while (p != std::string::npos && p + 4 <= cabeza.size()) {
      std::size_t fin = cabeza.find("\r\n", p + 2);
      std::string linea = cabeza.substr(p + 2, fin == std::string::npos ? std::string::npos : fin - p - 2);
      if (linea.empty()) break;
      auto dos = linea.find(':');
      std::string v = dos == std::string::npos ? "" : linea.substr(dos + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      cs.emplace_back(linea.substr(0, dos), v);
      p = fin;
    }
    return cs;
  }
};

// A whole HTTP/1.1 answer with a body and extra header lines ("Name: value").
inline std::string respuestaHTTP(int estado, std::string cuerpo, std::vector<std::string> extra = {},
                                 std::string tipo = "application/json") {
  std::string r = "HTTP/1.1 " + std::to_string(estado) + " X\r\n";
  if (!tipo.empty() && estado != 204) r += "Content-Type: " + tipo + "\r\n";
  for (const auto& l : extra) r += l + "\r\n";
  if (estado != 204) r += "Content-Length: " + std::to_string(cuerpo.size()) + "\r\n";
  return r + "Connection: close\r\n\r\n" + (estado == 204 ? "" : cuerpo);
}

// Reads one whole request (head, then a Content-Length body) from `s`, a
// socket or a TLS stream; nullopt when the connection ends first. The one
// request reader of the tests' HTTP peers.
template <class Flujo>
asio::awaitable<std::optional<PeticionVista>> leerPeticion(Flujo& s) {
  constexpr auto tupla = asio::as_tuple(asio::use_awaitable);
  std::string buf;
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", tupla);
  if (ec) co_return std::nullopt;
  PeticionVista p;
  p.cabeza = buf.substr(0, n);
  p.metodo = p.cabeza.substr(0, p.cabeza.find(' '));
  auto a = p.cabeza.find(' ') + 1;
  p.ruta = p.cabeza.substr(a, p.cabeza.find(' ', a) - a);
  std::size_t largo = 0;
  if (auto cl = p.cabecera("Content-Length"); !cl.empty()) largo = std::stoul(cl);
  p.cuerpo = buf.substr(n);
  if (p.cuerpo.size() < largo) {
    std::string resto(largo - p.cuerpo.size(), '\0');
    auto [er, m] = co_await asio::async_read(s, asio::buffer(resto), tupla);
    if (er) co_return std::nullopt;
    p.cuerpo += resto;
  }
  co_return p;
}

struct HttpGuion : std::enable_shared_from_this<HttpGuion> {
  using Guion = std::function<std::string(const PeticionVista&)>;

  explicit HttpGuion(asio::io_context& ioc) : acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  static std::shared_ptr<HttpGuion> iniciar(asio::io_context& ioc, Guion g) {
    auto f = std::make_shared<HttpGuion>(ioc);
    f->guion = std::move(g);
    asio::co_spawn(ioc, f->aceptar(f), asio::detached);
    return f;
  }
  int puerto() const { return acc.local_endpoint().port(); }

  tcp::acceptor acc;
  Guion guion;
  std::vector<PeticionVista> peticiones;

 private:
  asio::awaitable<void> aceptar(std::shared_ptr<HttpGuion> self) {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acc.get_executor(), atender(self, std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> atender(std::shared_ptr<HttpGuion> self, tcp::socket s) {
    constexpr auto tupla = asio::as_tuple(asio::use_awaitable);
    auto leida = co_await leerPeticion(s);
    if (!leida) co_return;
    PeticionVista p = std::move(*leida);
    self->peticiones.push_back(p);
    std::string r = self->guion(p);
    co_await asio::async_write(s, asio::buffer(r), tupla);
    boost::system::error_code ig;
    s.shutdown(tcp::socket::shutdown_both, ig);
  }
};

}  // namespace fjdx::prueba
