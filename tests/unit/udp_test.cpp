// The UDP module against a peer on Asio's own socket (udp_falso.hpp), on
// loopback only.
#include <gtest/gtest.h>

#include "red/udp.hpp"
#include "udp_falso.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;

// Out and back: the peer sees our datagram coming from our port, and our
// read gives its answer with its address and port.
TEST(UDP, IdaYVueltaConRemitente) {
  asio::io_context ioc;
  auto par = prueba::UdpFalso::iniciar(ioc, {"adios"});
  // A port chosen by the caller: found free, then asked for.
  int libre = 0;
  {
    auto s = SocketUDP::abrir(ioc);
    ASSERT_TRUE(s) << s.error().texto();
    libre = (*s)->puerto();
  }
  auto s = SocketUDP::abrir(ioc, OpcionesUDP{.puerto = libre, .reusar = true, .bufferEnvio = 65536});
  ASSERT_TRUE(s) << s.error().texto();
  EXPECT_EQ((*s)->puerto(), libre);
  auto ida = [&]() -> asio::awaitable<Res<Datagrama>> {
    Ctx ctx = Contexto::raiz(ioc);
    std::string destino = "127.0.0.1:" + std::to_string(par->puerto());
    if (Error e = co_await (*s)->enviar(ctx, destino, "hola")) co_return falla(e);
    co_return co_await (*s)->recibir(ctx, std::chrono::steady_clock::now() + 5s);
  };
  auto r = prueba::correr(ioc, ida());
  ASSERT_TRUE(r) << r.error().texto();
  EXPECT_EQ(r->datos, "adios");
  EXPECT_EQ(r->remitente, "127.0.0.1");
  EXPECT_EQ(r->puerto, par->puerto());
  EXPECT_EQ(par->recibidos, (std::vector<std::string>{"hola"}));
}

TEST(UDP, LecturaSinDatagrama) {
  enum Modo { plazo, plazoPasado, cancelado };
  struct Caso {
    Modo modo;
    Fallo fallo;
    std::string texto;
  } casos[] = {
      {plazo, Fallo::agotado, "read udp: i/o timeout"},
      {plazoPasado, Fallo::agotado, "read udp: i/o timeout"},
      {cancelado, Fallo::cancelado, "context canceled"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(static_cast<int>(c.modo));
    asio::io_context ioc;
    auto s = SocketUDP::abrir(ioc);
    ASSERT_TRUE(s) << s.error().texto();
    Ctx ctx = Contexto::hijo(Contexto::raiz(ioc));
    asio::steady_timer t(ioc, 100ms);
    if (c.modo == cancelado) t.async_wait([&](auto) { ctx->cancelar(); });
    auto hasta = std::chrono::steady_clock::now() + (c.modo == plazo ? 100ms : c.modo == plazoPasado ? -1s : 10s);
    auto r = prueba::correr(ioc, (*s)->recibir(ctx, hasta));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fallo(), c.fallo);
    EXPECT_EQ(r.error().texto(), c.texto);
  }
}

TEST(UDP, DestinosQueNoSirven) {
  asio::io_context ioc;
  auto s = SocketUDP::abrir(ioc);
  ASSERT_TRUE(s);
  Ctx ctx = Contexto::raiz(ioc);
  // None of these may reach a name server: they fail on their form alone.
  for (const char* d : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "[::1]:3000"}) {
    Error e = prueba::correr(ioc, (*s)->enviar(ctx, d, "x"));
    EXPECT_TRUE(e) << d;
  }
}

}  // namespace
}  // namespace fjdx
