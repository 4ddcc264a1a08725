/*
 * Checks how contexts end and how a wait reacts to it. Ending passes from parent to child but not
 * upwards, whether it comes from a cancel or a deadline, and the context keeps an error that tells
 * which. Code that must react registers a callback with alTerminar or waits with espera, which
 * returns false when the context ends first.
 */
#include <gtest/gtest.h>

#include <thread>

#include "red/contexto.hpp"
#include "red/espera.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;

TEST(Contexto, CancelarTerminaALosHijosYAvisa) {
  asio::io_context ioc;
  auto raiz = Contexto::raiz(ioc);
  prueba::correr(ioc, [&]() -> asio::awaitable<void> {  // on the io thread
    auto padre = Contexto::hijo(raiz);
    auto hijo = Contexto::hijo(padre);
    int avisos = 0;
    // The registration has to stay in scope: the callback is dropped with it.
    auto reg = hijo->alTerminar([&] { ++avisos; });
    EXPECT_FALSE(hijo->terminado());
    padre->cancelar();
    EXPECT_TRUE(hijo->terminado());
    EXPECT_TRUE(hijo->error().es(errCancelado()));
    EXPECT_EQ(avisos, 1);
    padre->cancelar();  // a second cancel changes nothing
    EXPECT_EQ(avisos, 1);
    EXPECT_FALSE(raiz->terminado());
    // A child of an ended context is born ended.
    EXPECT_TRUE(Contexto::hijo(padre)->terminado());
    co_return;
  }());
}

TEST(Contexto, PlazoVenceConSuError) {
  asio::io_context ioc;
  auto raiz = Contexto::raiz(ioc);
  auto c = Contexto::conPlazo(raiz, 20ms);
  bool completo = prueba::correr(ioc, espera(c, 10s));
  EXPECT_FALSE(completo);
  EXPECT_TRUE(c->error().es(errPlazo()));
  EXPECT_EQ(c->error().fallo(), Fallo::plazo);
  EXPECT_EQ(c->error().texto(), "context deadline exceeded");
}

TEST(Contexto, ElPlazoDelHijoNoPasaDelDelPadre) {
  asio::io_context ioc;
  auto raiz = Contexto::raiz(ioc);
  auto padre = Contexto::conPlazo(raiz, 1s);
  auto hijo = Contexto::conPlazo(padre, 1h);
  // Stops the test before an empty deadline is dereferenced below.
  ASSERT_TRUE(hijo->plazo() && padre->plazo());
  EXPECT_EQ(*hijo->plazo(), *padre->plazo());
}

TEST(Contexto, RegistroSueltoNoAvisa) {
  asio::io_context ioc;
  auto c = Contexto::hijo(Contexto::raiz(ioc));
  int avisos = 0;
  {
    auto reg = c->alTerminar([&] { ++avisos; });
  }
  c->cancelar();
  // Runs whatever the cancel may have queued, so that a late callback would still be counted.
  ioc.run();
  EXPECT_TRUE(c->terminado());
  EXPECT_EQ(avisos, 0);
}

TEST(Contexto, CancelarDesdeOtroHiloLlegaAlHiloDeIO) {
  asio::io_context ioc;
  auto c = Contexto::hijo(Contexto::raiz(ioc));
  // The thread holds its own copy of the pointer to the context.
  std::thread t([c] {
    std::this_thread::sleep_for(20ms);
    c->cancelar();
  });
  bool completo = prueba::correr(ioc, espera(c, 10s));
  // A std::thread must be joined before it is destroyed, or the program terminates.
  t.join();
  EXPECT_FALSE(completo);
  EXPECT_TRUE(c->error().es(errCancelado()));
}

TEST(Espera, CompletaOTerminaAlMomento) {
  asio::io_context ioc;
  auto raiz = Contexto::raiz(ioc);
  EXPECT_TRUE(prueba::correr(ioc, espera(raiz, 5ms)));
  auto c = Contexto::hijo(raiz);
  c->cancelar();
  auto antes = std::chrono::steady_clock::now();
  EXPECT_FALSE(prueba::correr(ioc, espera(c, 1h)));
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 1h);
}

}  // namespace
}  // namespace fjdx
