// bajo's contract on a real stream (a local socket pair) and the wake-up
// bell's: a step never starts under an ended context, an ending cuts a step
// at once, an ending that races the step's completion is seen, and the
// verdict is worded the usual way.
#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/detached.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "red/bajo.hpp"
#include "red/espera.hpp"
#include "red/timbre.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;
using Local = asio::local::stream_protocol;

struct Par {
  explicit Par(asio::io_context& ioc) : a(ioc), b(ioc) { asio::local::connect_pair(a, b); }
  Local::socket a, b;
  // What has reached b so far, without waiting.
  std::string llegado() {
    std::string s;
    std::array<char, 64> buf;
    boost::system::error_code ec;
    b.non_blocking(true);
    for (;;) {
      auto n = b.read_some(asio::buffer(buf), ec);
      if (ec) break;
      s.append(buf.data(), n);
    }
    return s;
  }
};

TEST(Bajo, UnContextoTerminadoNoEmpiezaElPaso) {
  asio::io_context ioc;
  Par par(ioc);
  auto c = Contexto::hijo(Contexto::raiz(ioc));
  c->cancelar();
  auto [fin, ec, n] = prueba::correr(ioc, asio::async_write(par.a, asio::buffer("hola", 4), bajo(c)));
  EXPECT_TRUE(fin.es(errCancelado()));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(par.llegado(), "");  // nothing was written
}

TEST(Bajo, ElPasoTerminadoSeDevuelveTalCual) {
  asio::io_context ioc;
  Par par(ioc);
  auto c = Contexto::hijo(Contexto::raiz(ioc));
  auto [fin, ec, n] = prueba::correr(ioc, asio::async_write(par.a, asio::buffer("hola", 4), bajo(c, 1h, "write")));
  EXPECT_FALSE(fin);
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(par.llegado(), "hola");
  // The step's own failure is the step's, not a verdict.
  par.b.close();
  std::array<char, 4> buf;
  auto [fin2, ec2, n2] = prueba::correr(ioc, par.a.async_read_some(asio::buffer(buf), bajo(c)));
  EXPECT_FALSE(fin2);
  EXPECT_EQ(ec2, asio::error::eof);
}

// A read that nothing will ever answer, ended by each way a step can end.
TEST(Bajo, ElFinCortaElPasoEnCursoYSeDiceComoSiempre) {
  struct Caso {
    const char* nombre;
    std::chrono::milliseconds plazoPadre;  // 0: none; the parent is cancelled instead
    std::chrono::milliseconds limite;      // the step's own
    bool nombrado;
    std::string texto;
    Fallo fallo;
  };
  const std::vector<Caso> casos = {
      {"cancelado", 0ms, 1h, false, "context canceled", Fallo::cancelado},
      {"cancelado con nombre", 0ms, 1h, true, "read: context canceled", Fallo::cancelado},
      {"vence el padre", 20ms, 1h, false, "context deadline exceeded", Fallo::plazo},
      {"vence el propio", 1h, 20ms, false, "read: i/o timeout", Fallo::agotado},
      {"vence el propio, con nombre", 1h, 20ms, true, "read: i/o timeout", Fallo::agotado},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    asio::io_context ioc;
    Par par(ioc);
    auto raiz = Contexto::raiz(ioc);
    auto padre = caso.plazoPadre > 0ms ? Contexto::conPlazo(raiz, caso.plazoPadre) : Contexto::hijo(raiz);
    auto leer = [&]() -> asio::awaitable<Error> {
      std::array<char, 4> buf;
      auto como = bajo(padre, caso.limite, "read");
      if (caso.nombrado) como = como.nombrado();
      auto [fin, ec, n] = co_await par.a.async_read_some(asio::buffer(buf), como);
      co_return fin;
    };
    auto cancelar = [&]() -> asio::awaitable<void> {
      co_await espera(raiz, 20ms);
      if (caso.plazoPadre == 0ms) padre->cancelar();
    };
    asio::co_spawn(ioc, cancelar(), asio::detached);
    Error fin = prueba::correr(ioc, leer(), std::chrono::seconds(10));
    EXPECT_EQ(fin.texto(), caso.texto);
    EXPECT_EQ(fin.fallo(), caso.fallo);
    // The cut left the socket open: a step under a live context works.
    ASSERT_TRUE(par.a.is_open());
    auto [f2, ec2, n2] = prueba::correr(ioc, asio::async_write(par.b, asio::buffer("x", 1), bajo(raiz)));
    EXPECT_FALSE(f2);
    EXPECT_FALSE(ec2);
  }
}

TEST(Timbre, UnToqueNoSePierdeYVariosCuentanComoUno) {
  asio::io_context ioc;
  auto raiz = Contexto::raiz(ioc);
  Timbre t(ioc);
  t.tocar();  // before anyone waits
  t.tocar();
  EXPECT_TRUE(prueba::correr(ioc, t.esperar(raiz), std::chrono::seconds(10)));
  auto breve = Contexto::conPlazo(raiz, 20ms);
  EXPECT_FALSE(prueba::correr(ioc, t.esperar(breve), std::chrono::seconds(10)));
  EXPECT_TRUE(breve->error().es(errPlazo()));
}

TEST(Timbre, DespiertaAlPrimeroQueEspera) {
  asio::io_context ioc;
  auto raiz = Contexto::raiz(ioc);
  Timbre t(ioc);
  std::vector<int> despiertos;
  auto esperar = [&](int quien) -> asio::awaitable<void> {
    if (co_await t.esperar(raiz)) despiertos.push_back(quien);
  };
  asio::co_spawn(ioc, esperar(1), asio::detached);
  asio::co_spawn(ioc, esperar(2), asio::detached);
  auto tocar = [&]() -> asio::awaitable<void> {
    co_await espera(raiz, 10ms);
    t.tocar();
    co_await espera(raiz, 10ms);
    EXPECT_EQ(despiertos, std::vector<int>{1});
    t.tocar();
    co_await espera(raiz, 10ms);
  };
  prueba::correr(ioc, tocar(), std::chrono::seconds(10));
  EXPECT_EQ(despiertos, (std::vector<int>{1, 2}));
}

TEST(Timbre, TerminarSueltaALosQueEsperanYALosQueVendran) {
  asio::io_context ioc;
  auto raiz = Contexto::raiz(ioc);
  Timbre t(ioc);
  int despiertos = 0;
  auto esperar = [&]() -> asio::awaitable<void> {
    co_await t.esperar();
    ++despiertos;
  };
  asio::co_spawn(ioc, esperar(), asio::detached);
  asio::co_spawn(ioc, esperar(), asio::detached);
  auto terminar = [&]() -> asio::awaitable<void> {
    co_await espera(raiz, 10ms);
    t.terminar();
    co_await espera(raiz, 10ms);
  };
  prueba::correr(ioc, terminar(), std::chrono::seconds(10));
  EXPECT_EQ(despiertos, 2);
  EXPECT_TRUE(prueba::correr(ioc, t.esperar(raiz), std::chrono::seconds(10)));
}

// The ring and the context's end in one breath: the ring has already
// completed the wait when the end comes, and the waiter must still see the
// end rather than report a ring its context no longer wants.
TEST(Timbre, UnFinQueLlegaConElToqueGana) {
  asio::io_context ioc;
  auto raiz = Contexto::raiz(ioc);
  auto c = Contexto::hijo(raiz);
  Timbre t(ioc);
  std::optional<bool> oido;
  auto esperar = [&]() -> asio::awaitable<void> { oido = co_await t.esperar(c); };
  asio::co_spawn(ioc, esperar(), asio::detached);
  auto ambos = [&]() -> asio::awaitable<void> {
    co_await espera(raiz, 10ms);
    t.tocar();
    c->cancelar();
    co_await espera(raiz, 10ms);
  };
  prueba::correr(ioc, ambos(), std::chrono::seconds(10));
  ASSERT_TRUE(oido.has_value());
  EXPECT_FALSE(*oido);
}

}  // namespace
}  // namespace fjdx
