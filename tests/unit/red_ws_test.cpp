// wsConectar and ConexionWS against a WebSocket peer written by hand on a
// plain socket (RFC 6455: the opening handshake with SHA-1 and Base64, and
// frames read and written byte by byte), so that it shares nothing with the
// Beast code under test. Everything stays on loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

#include <optional>
#include <set>

#include "red/contexto.hpp"
#include "red/ws.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
constexpr auto tupla = asio::as_tuple(asio::use_awaitable);

tcp::acceptor escuchar(asio::io_context& ioc) {
  return tcp::acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

std::string minusculas(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sec-WebSocket-Accept for a key: Base64 of the SHA-1 of key + the RFC's GUID.
std::string aceptacion(const std::string& clave) {
  std::string s = clave + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), h, &n, EVP_sha1(), nullptr);
  std::string b64(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), h, static_cast<int>(n));
  return b64;
}

// Reads the opening request and accepts it. Returns the request's head ("" on failure).
asio::awaitable<std::string> aceptarWS(tcp::socket& s) {
  std::string d;
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(d), "\r\n\r\n", tupla);
  if (ec) co_return "";
  std::string cabeza = d.substr(0, n);
  auto p = minusculas(cabeza).find("\r\nsec-websocket-key:");
  if (p == std::string::npos) co_return "";
  p += 20;
  auto fin = cabeza.find("\r\n", p);
  std::string clave = cabeza.substr(p, fin - p);
  while (!clave.empty() && clave.front() == ' ') clave.erase(0, 1);
  std::string r = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + aceptacion(clave) + "\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(r), tupla);
  co_return cabeza;
}

struct Trama {
  bool fin = false;
  int op = 0;
  bool enmascarada = false;
  std::string datos;
};

asio::awaitable<std::optional<Trama>> leerTrama(tcp::socket& s) {
  unsigned char h[2];
  auto [e1, n1] = co_await asio::async_read(s, asio::buffer(h), tupla);
  if (e1) co_return std::nullopt;
  Trama t;
  t.fin = h[0] & 0x80;
  t.op = h[0] & 0x0F;
  t.enmascarada = h[1] & 0x80;
  std::uint64_t largo = h[1] & 0x7F;
  if (largo >= 126) {
    unsigned char ext[8];
    std::size_t k = largo == 126 ? 2 : 8;
    auto [e2, n2] = co_await asio::async_read(s, asio::buffer(ext, k), tupla);
    if (e2) co_return std::nullopt;
    largo = 0;
    for (std::size_t i = 0; i < k; ++i) largo = largo << 8 | ext[i];
  }
  unsigned char mascara[4] = {0, 0, 0, 0};
  if (t.enmascarada) {
    auto [e3, n3] = co_await asio::async_read(s, asio::buffer(mascara), tupla);
    if (e3) co_return std::nullopt;
  }
  t.datos.resize(largo);
  auto [e4, n4] = co_await asio::async_read(s, asio::buffer(t.datos), tupla);
  if (e4) co_return std::nullopt;
  for (std::size_t i = 0; i < largo; ++i) t.datos[i] = static_cast<char>(t.datos[i] ^ mascara[i % 4]);
  co_return t;
}

// A server's frame: final, unmasked.
asio::awaitable<void> escribirTrama(tcp::socket& s, int op, std::string datos) {
  std::string t(1, static_cast<char>(0x80 | op));
  if (datos.size() < 126) {
    t += static_cast<char>(datos.size());
  } else {
    t += static_cast<char>(126);
    t += static_cast<char>(datos.size() >> 8);
    t += static_cast<char>(datos.size() & 0xFF);
  }
  t += datos;
  co_await asio::async_write(s, asio::buffer(t), tupla);
}

// Waits until the client drops the connection (at most 5 s).
asio::awaitable<bool> esperarCierre(tcp::socket& s) {
  asio::steady_timer t(s.get_executor(), 5s);
  t.async_wait([&s](auto ec) {
    if (!ec) s.close();
  });
  char c[512];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(c), tupla);
    if (ec) break;
  }
  co_return t.cancel() > 0;
}

std::string url(const tcp::acceptor& a, std::string ruta = "/") {
  return "ws://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + ruta;
}

// What the peer saw, in order.
struct Visto {
  std::string cabeza;
  std::vector<Trama> tramas;
};

// Text in, text out, a ping that must be answered while the client reads,
// then the peer's close.
TEST(WebSocket, intercambioPingYCierre) {
  asio::io_context ioc;
  auto a = escuchar(ioc);
  auto par = [&]() -> asio::awaitable<Visto> {
    Visto v;
    auto [ec, s] = co_await a.async_accept(tupla);
    if (ec) co_return v;
    v.cabeza = co_await aceptarWS(s);
    if (auto t = co_await leerTrama(s)) v.tramas.push_back(*t);  // "hola"
    co_await escribirTrama(s, 0x1, "respuesta");
    co_await escribirTrama(s, 0x9, "p1");
    if (auto t = co_await leerTrama(s)) v.tramas.push_back(*t);  // the pong
    co_await escribirTrama(s, 0x1, "tras ping");
    co_await escribirTrama(s, 0x8, std::string("\x03\xe8", 2) + "adios");
    if (auto t = co_await leerTrama(s)) v.tramas.push_back(*t);  // the close reply
    s.close();  // after the closing handshake the server closes TCP first
    co_return v;
  };
  struct Cliente {
    Error conexion, envio;
    std::vector<Res<std::string>> lecturas;
  };
  auto cliente = [&]() -> asio::awaitable<Cliente> {
    Cliente r;
    Ctx ctx = Contexto::raiz(ioc);
    auto c = co_await wsConectar(ctx, url(a, "/ruta?x=1"));
    if (!c) {
      r.conexion = c.error();
      co_return r;
    }
    r.envio = co_await (*c)->enviar(ctx, "hola");
    for (int i = 0; i < 3; ++i) r.lecturas.push_back(co_await (*c)->leer(ctx, 3000ms));
    co_await (*c)->cerrar();
    co_return r;
  };
  auto [v, r] = prueba::correr(ioc, [&]() -> asio::awaitable<std::tuple<Visto, Cliente>> {
    co_return co_await (par() && cliente());
  }());

  ASSERT_TRUE(r.conexion.ok()) << r.conexion.texto();
  EXPECT_TRUE(r.envio.ok()) << r.envio.texto();
  ASSERT_EQ(r.lecturas.size(), 3u);
  ASSERT_TRUE(r.lecturas[0]) << r.lecturas[0].error().texto();
  EXPECT_EQ(*r.lecturas[0], "respuesta");
  ASSERT_TRUE(r.lecturas[1]) << r.lecturas[1].error().texto();
  EXPECT_EQ(*r.lecturas[1], "tras ping");
  ASSERT_FALSE(r.lecturas[2]);
  EXPECT_EQ(r.lecturas[2].error().texto(), "websocket: close 1000 adios");

  const std::string puerto = std::to_string(a.local_endpoint().port());
  EXPECT_TRUE(v.cabeza.starts_with("GET /ruta?x=1 HTTP/1.1\r\n")) << v.cabeza;
  EXPECT_NE(v.cabeza.find("\r\nHost: 127.0.0.1:" + puerto + "\r\n"), std::string::npos) << v.cabeza;
  for (const char* ausente : {"sec-websocket-extensions", "sec-websocket-protocol", "user-agent"})
    EXPECT_EQ(minusculas(v.cabeza).find(ausente), std::string::npos) << ausente << " in " << v.cabeza;

  ASSERT_EQ(v.tramas.size(), 3u);
  EXPECT_EQ(v.tramas[0].op, 0x1);
  EXPECT_TRUE(v.tramas[0].fin);
  EXPECT_TRUE(v.tramas[0].enmascarada);  // a client masks every frame
  EXPECT_EQ(v.tramas[0].datos, "hola");
  EXPECT_EQ(v.tramas[1].op, 0xA);
  EXPECT_EQ(v.tramas[1].datos, "p1");
  EXPECT_EQ(v.tramas[2].op, 0x8);
  EXPECT_EQ(v.tramas[2].datos.substr(0, 2), std::string("\x03\xe8", 2));
}

// Several tasks sending at once: every message reaches the peer whole, its
// fragments never mixed with another message's.
TEST(WebSocket, enviosSimultaneosNoSeMezclan) {
  asio::io_context ioc;
  auto a = escuchar(ioc);
  constexpr std::size_t kTam = 1 << 20;
  struct Recibido {
    std::vector<std::string> mensajes;
    bool mezclados = false;
  };
  auto par = [&]() -> asio::awaitable<Recibido> {
    Recibido r;
    auto [ec, s] = co_await a.async_accept(tupla);
    if (ec) co_return r;
    co_await aceptarWS(s);
    asio::steady_timer pausa(ioc, 100ms);  // let the writers pile up
    co_await pausa.async_wait(tupla);
    std::string actual;
    bool dentro = false;
    while (r.mensajes.size() < 3) {
      auto t = co_await leerTrama(s);
      if (!t) break;
      if (t->op == 0x1 || t->op == 0x2) {
        if (dentro) r.mezclados = true;
        actual = t->datos;
        dentro = true;
      } else if (t->op == 0x0) {
        if (!dentro) r.mezclados = true;
        actual += t->datos;
      } else {
        continue;
      }
      if (t->fin) {
        r.mensajes.push_back(std::move(actual));
        actual.clear();
        dentro = false;
      }
    }
    co_await esperarCierre(s);
    co_return r;
  };
  auto cliente = [&]() -> asio::awaitable<std::vector<Error>> {
    Ctx ctx = Contexto::raiz(ioc);
    auto c = co_await wsConectar(ctx, url(a));
    if (!c) co_return std::vector<Error>{c.error()};
    auto& con = **c;
    auto [e1, e2, e3] = co_await (con.enviar(ctx, std::string(kTam, 'a')) && con.enviar(ctx, std::string(kTam, 'b')) &&
                                  con.enviar(ctx, std::string(kTam, 'c')));
    co_return std::vector<Error>{e1, e2, e3};
  };
  auto [recibido, errores] = prueba::correr(ioc, [&]() -> asio::awaitable<std::tuple<Recibido, std::vector<Error>>> {
    co_return co_await (par() && cliente());
  }(), std::chrono::seconds(20));
  ASSERT_EQ(errores.size(), 3u);
  for (const auto& e : errores) EXPECT_TRUE(e.ok()) << e.texto();
  EXPECT_FALSE(recibido.mezclados);
  ASSERT_EQ(recibido.mensajes.size(), 3u);
  std::set<char> letras;
  for (const auto& m : recibido.mensajes) {
    ASSERT_EQ(m.size(), kTam);
    EXPECT_EQ(m.find_first_not_of(m[0]), std::string::npos);
    letras.insert(m[0]);
  }
  EXPECT_EQ(letras, (std::set<char>{'a', 'b', 'c'}));
}

// A peer that accepts and then says nothing: the read's own limit, or the
// caller's context, ends the read.
TEST(WebSocket, lecturaSinMensaje) {
  for (bool cancelar : {false, true}) {
    SCOPED_TRACE(cancelar ? "cancelado" : "límite");
    asio::io_context ioc;
    auto a = escuchar(ioc);
    Ctx ctx = Contexto::hijo(Contexto::raiz(ioc));
    asio::steady_timer t(ioc, 200ms);
    if (cancelar) t.async_wait([&](auto) { ctx->cancelar(); });
    auto par = [&]() -> asio::awaitable<bool> {
      auto [ec, s] = co_await a.async_accept(tupla);
      if (ec) co_return false;
      co_await aceptarWS(s);
      co_return co_await esperarCierre(s);
    };
    auto cliente = [&]() -> asio::awaitable<Res<std::string>> {
      auto c = co_await wsConectar(ctx, url(a));
      if (!c) co_return falla(c.error());
      co_return co_await (*c)->leer(ctx, cancelar ? 5000ms : 200ms);
    };
    auto antes = std::chrono::steady_clock::now();
    auto [soltada, res] = prueba::correr(ioc, [&]() -> asio::awaitable<std::tuple<bool, Res<std::string>>> {
      co_return co_await (par() && cliente());
    }());
    ASSERT_FALSE(res);
    if (cancelar) {
      EXPECT_EQ(res.error().fallo(), Fallo::cancelado);
      EXPECT_TRUE(res.error().es(errCancelado()));
    } else {
      EXPECT_EQ(res.error().fallo(), Fallo::agotado);
      EXPECT_NE(res.error().texto().find("i/o timeout"), std::string::npos) << res.error().texto();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - antes, 3s);
    EXPECT_TRUE(soltada);  // the connection object, destroyed, closed its socket
  }
}

TEST(WebSocket, conexionFallida) {
  enum Modo { puertoCerrado, sinApretonDeManos, urlNoWS };
  struct Caso {
    Modo modo;
    Fallo fallo;
    std::string contiene;
  } casos[] = {
      {puertoCerrado, Fallo::rechazada, ": connect: connection refused"},
      {sinApretonDeManos, Fallo::plazo, "context deadline exceeded"},
      {urlNoWS, Fallo::otro, "URL no válida: "},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(static_cast<int>(c.modo));
    asio::io_context ioc;
    auto a = escuchar(ioc);  // listens, so connections succeed, but never accepts
    std::string u = url(a);
    const std::string puerto = std::to_string(a.local_endpoint().port());
    if (c.modo == puertoCerrado) a.close();
    if (c.modo == urlNoWS) u = "http://127.0.0.1:" + puerto + "/";
    Ctx ctx = Contexto::conPlazo(Contexto::raiz(ioc), 300ms);
    auto res = prueba::correr(ioc, wsConectar(ctx, u));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().fallo(), c.fallo);
    EXPECT_NE(res.error().texto().find(c.contiene), std::string::npos) << res.error().texto();
    if (c.modo == puertoCerrado) {
      EXPECT_EQ(res.error().texto(), "dial tcp 127.0.0.1:" + puerto + c.contiene);
    }
  }
}

}  // namespace
}  // namespace fjdx
