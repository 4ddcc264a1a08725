/*
 * One coroutine accepts connections and starts another for each, which reads a single request,
 * stores it in pedidos, asks atender for the answer, waits out its delay and closes. Tests set
 * atender and read pedidos directly, with no lock, so the io_context has to run on one thread.
 */
#pragma once
// A fake workshop site for unit tests, on raw loopback sockets (not on the
// HTTP library the program uses). It routes by path through `atender`,
// records every request (method, target, headers, body) and answers what
// each test decides; tokenJSON builds a token endpoint's answer.
#include <boost/asio/read.hpp>

#include <algorithm>
#include <functional>

#include "comun/json.hpp"
#include "comun/texto.hpp"
#include "http_falso.hpp"
#include "red/http.hpp"

namespace fjdx::prueba {

struct Pedido {
  std::string metodo, ruta, cabeza, cuerpo;
  Cabeceras cabeceras;
  std::string cabecera(std::string_view nombre) const {
    // First match wins, ignoring case. An absent header and an empty one both give "", so cuantas
    // is what tells them apart.
    for (const auto& [n, v] : cabeceras)
      if (minusculas(n) == minusculas(nombre)) return v;
    return "";
  }
  int cuantas(std::string_view nombre) const {
    int k = 0;
    for (const auto& c : cabeceras) k += minusculas(c.first) == minusculas(nombre);
    return k;
  }
};

struct Respuesta {
  int estado = 200;
  std::string cuerpo;
  std::chrono::milliseconds retraso{0};
};

struct SitioFalso : std::enable_shared_from_this<SitioFalso> {
  // Port 0 lets the system pick a free one; url() reads it back from the acceptor.
  explicit SitioFalso(asio::io_context& ioc) : acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  static std::shared_ptr<SitioFalso> iniciar(asio::io_context& ioc) {
    auto s = std::make_shared<SitioFalso>(ioc);
    // The coroutine holds its own shared_ptr, so the site outlives the caller's copy until
    // accepting fails or the io_context is destroyed.
    asio::co_spawn(ioc, s->aceptar(s), asio::detached);
    return s;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
  int contar(std::string_view ruta) const {
    return int(std::ranges::count_if(pedidos, [&](const Pedido& p) { return p.ruta == ruta; }));
  }

  tcp::acceptor acc;
  std::function<Respuesta(const Pedido&)> atender = [](const Pedido&) { return Respuesta{404, ""}; };
  std::vector<Pedido> pedidos;

 private:
  asio::awaitable<void> aceptar(std::shared_ptr<SitioFalso> self) {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acc.get_executor(), conversar(self, std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> conversar(std::shared_ptr<SitioFalso> self, tcp::socket s) {
    constexpr auto tupla = asio::as_tuple(asio::use_awaitable);
    auto leida = co_await leerPeticion(s);
    if (!leida) co_return;
    Pedido p{leida->metodo, leida->ruta, leida->cabeza, leida->cuerpo, {}};
    for (auto& c : leida->cabeceras()) p.cabeceras.push_back(std::move(c));
    // Stored before atender runs, so a handler that calls contar already counts the current
    // request: 1 on the first.
    self->pedidos.push_back(p);
    Respuesta r = self->atender(p);
    // The timer suspends this conversation only; other connections are still served meanwhile.
    if (r.retraso.count() > 0) {
      asio::steady_timer t(s.get_executor(), r.retraso);
      co_await t.async_wait(tupla);
    }
    std::string salida = "HTTP/1.1 " + std::to_string(r.estado) + " X\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(r.cuerpo.size()) + "\r\nConnection: close\r\n\r\n" +
                         r.cuerpo;
    // Write errors are dropped: a client that gave up during the delay just ends the conversation.
    // salida lives in the coroutine frame, so the buffer stays valid while the write is pending.
    co_await asio::async_write(s, asio::buffer(salida), tupla);
    boost::system::error_code ig;
    s.shutdown(tcp::socket::shutdown_both, ig);
  }
};

inline std::string tokenJSON(const std::string& acc, const std::string& ref, int expira, const std::string& uid,
                      const std::string& email) {
  return aTexto(Json{{"access_token", acc},
                     {"refresh_token", ref},
                     {"expires_in", expira},
                     {"token_type", "bearer"},
                     {"user", {{"id", uid}, {"email", email}}}});
}

}  // namespace fjdx::prueba
