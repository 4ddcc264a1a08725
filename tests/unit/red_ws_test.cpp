// wsConectar and ConexionWS against the hand-written WebSocket peer of
// ws_falso.hpp, which shares nothing with the Beast code under test.
// Everything stays on loopback.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <set>

#include "red/contexto.hpp"
#include "red/ws.hpp"
#include "http_falso.hpp"
#include "util.hpp"
#include "ws_falso.hpp"

namespace fjdx {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using prueba::aceptarWS;
using prueba::escribirTrama;
using prueba::esperarCierre;
using prueba::leerTrama;
using prueba::Trama;
using tcp = asio::ip::tcp;
using prueba::tupla;

// What the peer saw, in order.
struct VistoWS {
  // Request head as aceptarWS returned it, kept as raw text so the test can check the request
  // line, the Host value and the headers that must be absent.
  std::string cabeza;
  // Frames in the order they were read. A frame that never came is not added, so the size check
  // has to come before the indexed ones.
  std::vector<Trama> tramas;
};

// Text in, text out, a ping that must be answered while the client reads,
// then the peer's close.
TEST(WebSocket, intercambioPingYCierre) {
  asio::io_context ioc;
  auto a = prueba::escuchar(ioc);
  // A coroutine lambda reaches its captures through the closure object, so the closure is a named
  // local that outlives every suspension.
  auto par = [&]() -> asio::awaitable<VistoWS> {
    VistoWS v;
    auto [ec, s] = co_await a.async_accept(tupla);
    if (ec) co_return v;
    v.cabeza = co_await aceptarWS(s);
    if (auto t = co_await leerTrama(s)) v.tramas.push_back(*t);  // "hola"
    co_await escribirTrama(s, 0x1, "respuesta");
    // The ping goes out right behind the text, and "tras ping" is held back until a frame comes in
    // return. A client that left the ping unanswered would therefore get no second message and its
    // read would run into the 3 s limit.
    co_await escribirTrama(s, 0x9, "p1");
    if (auto t = co_await leerTrama(s)) v.tramas.push_back(*t);  // the pong
    co_await escribirTrama(s, 0x1, "tras ping");
    // Close payload: a big-endian status, 0x03 0xe8 = 3*256 + 232 = 1000, then the reason. The
    // reason is a separate string because the "ad" of "adios" are hex digits and would be taken
    // into the \xe8 escape.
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
    auto c = co_await wsConectar(ctx, prueba::urlWS(a, "/ruta?x=1"));
    if (!c) {
      r.conexion = c.error();
      co_return r;
    }
    r.envio = co_await (*c)->enviar(ctx, "hola");
    // The three reads are the two texts and the close, which comes out as an error. The ping takes
    // no read of its own.
    for (int i = 0; i < 3; ++i) r.lecturas.push_back(co_await (*c)->leer(ctx, 3000ms));
    co_await (*c)->cerrar();
    co_return r;
  };
  // Both sides must run at once, since the client's handshake waits for the peer's answer. The &&
  // operator joins their results into a tuple in operand order, and this temporary closure lives
  // until correr returns.
  auto [v, r] = prueba::correr(ioc, [&]() -> asio::awaitable<std::tuple<VistoWS, Cliente>> {
    co_return co_await (par() && cliente());
  }());

  // When connecting fails the client returns with no reads at all, so this comes before anything
  // that indexes them.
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
  // Header names are case-insensitive, hence the search in a lowercased copy.
  for (const char* ausente : {"sec-websocket-extensions", "sec-websocket-protocol", "user-agent"})
    EXPECT_EQ(prueba::enMinusculas(v.cabeza).find(ausente), std::string::npos) << ausente << " in " << v.cabeza;

  ASSERT_EQ(v.tramas.size(), 3u);
  EXPECT_EQ(v.tramas[0].op, 0x1);
  EXPECT_TRUE(v.tramas[0].fin);
  EXPECT_TRUE(v.tramas[0].enmascarada);  // a client masks every frame
  EXPECT_EQ(v.tramas[0].datos, "hola");
  EXPECT_EQ(v.tramas[1].op, 0xA);
  EXPECT_EQ(v.tramas[1].datos, "p1");
  EXPECT_EQ(v.tramas[2].op, 0x8);
  // Just the status is compared; the reply's reason text is left open.
  EXPECT_EQ(v.tramas[2].datos.substr(0, 2), std::string("\x03\xe8", 2));
}

// Several tasks sending at once: every message reaches the peer whole, its
// fragments never mixed with another message's.
TEST(WebSocket, enviosSimultaneosNoSeMezclan) {
  asio::io_context ioc;
  auto a = prueba::escuchar(ioc);
  // 1,048,576 bytes per message, big enough that a send is unlikely to finish while the peer is
  // still pausing, so the three overlap.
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
    // True from a data frame that opens a message until the frame with FIN that ends it.
    bool dentro = false;
    while (r.mensajes.size() < 3) {
      auto t = co_await leerTrama(s);
      if (!t) break;
      // Opcodes 1 and 2 open a message, 0 continues it. The sequence 1, 0, 0+FIN is one message; a
      // second 1 before the FIN, or a 0 with nothing open, means two were mixed.
      if (t->op == 0x1 || t->op == 0x2) {
        if (dentro) r.mezclados = true;
        actual = t->datos;
        dentro = true;
      } else if (t->op == 0x0) {
        if (!dentro) r.mezclados = true;
        actual += t->datos;
      } else {
        // Control frames may lie between fragments and carry their own FIN, so they must skip the
        // check below or they would end the open message early.
        continue;
      }
      if (t->fin) {
        r.mensajes.push_back(std::move(actual));
        // A moved-from string has an unspecified value, hence the clear that follows.
        actual.clear();
        dentro = false;
      }
    }
    co_await esperarCierre(s);
    co_return r;
  };
  auto cliente = [&]() -> asio::awaitable<std::vector<Error>> {
    Ctx ctx = Contexto::raiz(ioc);
    auto c = co_await wsConectar(ctx, prueba::urlWS(a));
    if (!c) co_return std::vector<Error>{c.error()};
    auto& con = **c;
    // The three strings are temporaries that live until the whole co_await expression ends, after
    // the last send. The connection itself is owned by c in this coroutine's frame.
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
    // Opcodes alone can't show a continuation of one message landing in another; a foreign letter
    // in the body does. Arrival order is free, so the letters are compared as a set.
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
    auto a = prueba::escuchar(ioc);
    Ctx ctx = Contexto::hijo(Contexto::raiz(ioc));
    asio::steady_timer t(ioc, 200ms);
    // The timer exists in both rounds but gets a handler only in this one, so in the other round
    // nothing but the read's limit can end the read.
    if (cancelar) t.async_wait([&](auto) { ctx->cancelar(); });
    auto par = [&]() -> asio::awaitable<bool> {
      auto [ec, s] = co_await a.async_accept(tupla);
      if (ec) co_return false;
      co_await aceptarWS(s);
      co_return co_await esperarCierre(s);
    };
    auto cliente = [&]() -> asio::awaitable<Res<std::string>> {
      auto c = co_await wsConectar(ctx, prueba::urlWS(a));
      if (!c) co_return falla(c.error());
      // When cancelling, the limit is 5 s, beyond the 3 s bound checked at the end, so a read that
      // ignored the cancellation would fail the test.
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

// The client offers no compression; a peer that answers the handshake with
// it anyway and then sends a compressed frame is refused, not inflated.
TEST(WebSocket, compresionNoPedidaSeRechaza) {
  asio::io_context ioc;
  auto a = prueba::escuchar(ioc);
  // The peer's side: the close frame the client answers with ("" when none).
  auto par = [&]() -> asio::awaitable<std::string> {
    auto [ec, s] = co_await a.async_accept(tupla);
    if (ec) co_return "";
    // The handshake is answered by hand here to add the extension header. The accept value still
    // comes from the client's key, so the extension is the only irregular part.
    auto leida = co_await prueba::leerPeticion(s);
    if (!leida) co_return "";
    const std::string r = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + prueba::aceptacion(leida->cabecera("Sec-WebSocket-Key")) +
                          "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(r), tupla);
    // A final text frame with RSV1 set: "comprimido", deflated (RFC 7692).
    const std::string trama = "\xC1\x0C" "\x4a\xce\xcf\x2d\x28\xca\xcc\xcd\x4c\xc9\x07\x00";
    co_await asio::async_write(s, asio::buffer(trama), tupla);
    auto t = co_await prueba::leerMensaje(s);
    if (!t || t->op != 0x8) co_return "";
    // Echoes the two status bytes to complete the closing handshake.
    co_await prueba::escribirTrama(s, 0x8, t->datos.substr(0, 2));
    co_return t->datos;
  };
  auto cliente = [&]() -> asio::awaitable<Res<std::string>> {
    Ctx ctx = Contexto::raiz(ioc);
    auto c = co_await wsConectar(ctx, prueba::urlWS(a));
    if (!c) co_return falla(c.error());
    co_return co_await (*c)->leer(ctx, 3000ms);
  };
  auto [cierre, res] = prueba::correr(ioc, [&]() -> asio::awaitable<std::tuple<std::string, Res<std::string>>> {
    co_return co_await (par() && cliente());
  }());
  ASSERT_FALSE(res) << "inflated: " << *res;
  // Tells a refusal apart from a read that merely ran out of time.
  EXPECT_EQ(res.error().fallo(), Fallo::otro) << res.error().texto();
  // 0x03 0xea = 3*256 + 234 = 1002. An empty result, from a peer that got no close frame, fails
  // here too.
  EXPECT_EQ(cierre.substr(0, 2), std::string("\x03\xea", 2)) << "close 1002, protocol error";
}

// Three failures before any connection object exists: TCP refused, an upgrade never answered, and
// a URL of the wrong scheme.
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
    auto a = prueba::escuchar(ioc);  // listens, so connections succeed, but never accepts
    std::string u = prueba::urlWS(a);
    std::string puerto = std::to_string(a.local_endpoint().port());
    // Filled in one case only, and declared out here so that it lives through the connection
    // attempt.
    std::optional<prueba::PuertoCerrado> cerrado;
    if (c.modo == puertoCerrado) {
      cerrado.emplace(ioc);
      puerto = std::to_string(cerrado->puerto());
      u = "ws://127.0.0.1:" + puerto + "/";
    }
    // The port is the listening one, so only the scheme can be at fault.
    if (c.modo == urlNoWS) u = "http://127.0.0.1:" + puerto + "/";
    // Only the unanswered handshake is expected to use up these 300 ms; the other cases must fail
    // with their own kind of error.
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
